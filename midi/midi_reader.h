// Reads a Standard MIDI File (bare or RMID) into the engine's event array.
#pragma once
#include <cstdint>
#include <cstdio>

#include "midi/midi_event.h"

// One event of the merged, tick-ordered list the tracks are read into.
struct TrackEvent {
    TrackEvent* next;
    int32_t time;      // ticks
    uint8_t channel;   // for a tempo event, the lowest tempo byte
    uint8_t type;
    uint8_t data1;
    uint8_t data2;
};

// Null on failure, after the reader's own message where there is one. The array
// (end marker included, `event_count` records) is released with free().
[[nodiscard]] MidiEvent* parse_midi_file(FILE* stream, int32_t* event_count, int32_t* song_length);

// Puts the running status and the parameter-number selectors, which carry over from
// one file to the next, back to their start-up values.
void reset_midi_reader_state();

void free_track_events(TrackEvent* list);
