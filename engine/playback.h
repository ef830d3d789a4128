// The playback loop: dispatches a song's events and computes audio between them.
#pragma once
#include <cstdint>

#include "midi/midi_event.h"

struct Engine;

// Plays `list` (ending in EV_END at `length`) through the current output driver and
// returns the ControlCommand that ended it.
int play_events(Engine& engine, MidiEvent* list, int32_t length);

// Advances the audio by `count` frames, writing full blocks; 0 flushes and drains.
// CC_NONE, or the command poll's result that ended it early.
int compute_samples(Engine& engine, int32_t count);
void mix_frames(Engine& engine, int32_t count);
int poll_commands(Engine& engine);
void seek(Engine& engine, int32_t target);
void replay_to(Engine& engine, int32_t target);
