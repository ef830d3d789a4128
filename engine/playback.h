// The playback loop: dispatches a song's events and computes audio between them.
#pragma once
#include <cstdint>

#include "midi/midi_event.h"

// Plays `list` (ending in EV_END at `length`) through the current output driver and
// returns the ControlCommand that ended it.
int play_events(MidiEvent* list, int32_t length);
