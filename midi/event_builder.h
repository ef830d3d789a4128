// Turns the tick-ordered track events into the timed event array the engine plays.
#pragma once
#include <cstdint>

#include "midi/midi_event.h"
#include "midi/midi_reader.h"

struct Engine;

// Consumes and frees `list`. Null when the song's length in output samples does not
// fit 31 bits (reported on the message line).
[[nodiscard]] MidiEvent* build_event_list(Engine& engine, TrackEvent* list, int32_t track_event_count,
                                          int32_t time_base, int32_t* event_count, int32_t* song_length);

// The song's times start at its first note: the output samples before it (or, without
// a note, to its end) that the last build skipped, at the tempos in force. For front
// ends that align the audio with the file's own times.
int64_t skipped_lead_in(const Engine& engine);
