// The playback loop: dispatches a song's events and computes audio between them.
#pragma once
#include <cstdint>

#include "midi/midi_event.h"

inline constexpr int32_t BLOCK_FRAMES = 8192;

// Plays `list` (ending in EV_END at `length`) through the current output driver and
// returns the ControlCommand that ended it.
int play_events(MidiEvent* list, int32_t length);

// Advances the audio by `count` frames, writing full blocks; 0 flushes and drains.
// CC_NONE, or the command poll's result that ended it early.
int compute_samples(int32_t count);
void mix_frames(int32_t count);
int poll_commands();
void seek(int32_t target);
void replay_to(int32_t target);
