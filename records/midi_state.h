// What the MIDI reader keeps while it reads a file, and from one file to the next.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>

struct TrackEvent;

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

struct MidiReaderState {
    // The file being read.
    FILE* stream = nullptr;
    int32_t track_time = 0;
    int32_t track_event_count = 0;
    TrackEvent* list_head = nullptr;
    bool too_long = false;
    bool not_a_track = false;   // the last track's chunk had another id
    MidiFailure failure{};

    // Carried over from track to track and from file to file.
    uint8_t running_channel = 0;
    uint8_t running_kind = 0;
    std::array<uint8_t, 16> selector_a{};   // controllers 101 and 98
    std::array<uint8_t, 16> selector_b{};   // controllers 100 and 99
};
