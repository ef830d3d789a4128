// Envelopes, tremolo and the voice mixer: a voice's resampled block into the mix.
#pragma once
#include <cstdint>

#include "records/voice.h"

struct Engine;

// Adds `frames` frames of the voice at `at` (the mix buffer position of the block).
void add_voice_to_mix(Engine& engine, int32_t* at, Voice& voice, int32_t frames);

// left_amp (and right_amp for PAN_BOTH) from the volumes, tremolo and envelope.
void compute_amplitude(Voice& voice);
// Loads the next envelope stage; 1 when the envelope has ended (the voice is dying).
int32_t envelope_next_stage(Voice& voice);

// Internal steps, exposed for their tests.
int32_t envelope_step(Voice& voice);
bool control_update(Voice& voice);   // true: the voice finished at this control point
void advance_tremolo(Voice& voice);
void mix_fade_out(Engine& engine, int32_t* at, Voice& voice, const int16_t* samples, int32_t frames);
