// Reads a Standard MIDI File (bare or RMID) into the engine's event array.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "midi/midi_event.h"
#include "records/midi_state.h"

struct Engine;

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
[[nodiscard]] MidiEvent* parse_midi_file(Engine& engine, FILE* stream, int32_t* event_count, int32_t* song_length);

// Puts the running status and the parameter-number selectors, which carry over from
// one file to the next, back to their start-up values.
void reset_midi_reader_state(Engine& engine);

void free_track_events(TrackEvent* list);

// Reset by every `parse_midi_file` and `open_midi_file`.
const MidiFailure& midi_read_failure(const Engine& engine);

// `open_with_path_list`, recording why a file was not opened: a name that exists but
// cannot be opened gives its errno. A directory, which can never be read as a file,
// is closed and refused here with EISDIR.
[[nodiscard]] FILE* open_midi_file(Engine& engine, const char* name);

// The reason as a front end shows it: "not found", "not a MIDI file", "unknown MIDI
// format", "damaged MIDI file: track 3 of 14 ends early" (or "... has no track
// header"), "MIDI file too long", "is a directory", or the system's error text
// ("Permission denied"). Empty for MIDI_FAILURE_NONE.
std::string midi_failure_text(const MidiFailure& failure);
