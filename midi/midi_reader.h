// Reads a Standard MIDI File (bare or RMID) into the engine's event array.
#pragma once
#include <cstdint>
#include <cstdio>

#include "midi/midi_event.h"

// Null on failure, after the reader's own message where there is one. The array
// (end marker included, `event_count` records) is released with free().
[[nodiscard]] MidiEvent* parse_midi_file(FILE* stream, int32_t* event_count, int32_t* song_length);
