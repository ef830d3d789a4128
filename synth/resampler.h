// Steps through a voice's sample data at its pitch, with loops and vibrato.
#pragma once
#include <cstdint>

#include "records/voice.h"

struct Engine;

// `count` (1..8192) samples of the voice at the output rate. When the data run out
// the count is lowered and the voice becomes VOICE_FREE. The result points into
// engine.resample_buffer, or into the sample itself for data prepared at the output rate.
const int16_t* resample_block(Engine& engine, Voice& voice, int32_t& count);

// The increment for the vibrato's next step (advances its depth and phase).
int32_t advance_vibrato(Voice& voice);
