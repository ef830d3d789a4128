// Reads a Standard MIDI File (bare or RMID) into the engine's event array.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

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

// Why the last open or read of a MIDI file failed, so that a front end can name the
// reason; the reader's own messages are not changed by it.
enum MidiFailureKind : int32_t {
    MIDI_FAILURE_NONE = 0,             // the last open or read succeeded
    MIDI_FAILURE_NOT_FOUND = 1,        // under no name the path search tries
    MIDI_FAILURE_SYSTEM = 2,           // exists but cannot be read (a directory too): `error`
    MIDI_FAILURE_NOT_MIDI = 3,         // no MIDI file header
    MIDI_FAILURE_UNKNOWN_FORMAT = 4,   // a header of a format other than 0, 1 or 2
    MIDI_FAILURE_DAMAGED = 5,          // track `track` of `track_count` is cut short or missing
    MIDI_FAILURE_TOO_LONG = 6,         // a time or the event count would pass 31 bits
};

struct MidiFailure {
    MidiFailureKind kind;
    int32_t track;         // DAMAGED: 1-based
    int32_t track_count;   // DAMAGED: the tracks the file is read for (1 in format 0)
    bool not_a_track;      // DAMAGED: another chunk stands where the track should begin
    int error;             // SYSTEM: the errno
};

// Reset by every `parse_midi_file` and `open_midi_file`.
const MidiFailure& midi_read_failure();

// `open_with_path_list`, recording why a file was not opened: a name that exists but
// cannot be opened gives its errno. A directory, which can never be read as a file,
// is closed and refused here with EISDIR.
[[nodiscard]] FILE* open_midi_file(const char* name);

// The reason as a front end shows it: "not found", "not a MIDI file", "unknown MIDI
// format", "damaged MIDI file: track 3 of 14 ends early" (or "... has no track
// header"), "MIDI file too long", "is a directory", or the system's error text
// ("Permission denied"). Empty for MIDI_FAILURE_NONE.
std::string midi_failure_text(const MidiFailure& failure);
