// From channel state to a voice's pitch and loudness, and which voices a
// controller change reaches.
#pragma once
#include <cstdint>

#include "records/voice.h"

void update_frequency(Voice& voice);   // frequency and sample_increment, with pitch bend
void update_volumes(Voice& voice);     // left_volume and right_volume
void update_channel_volumes(int32_t channel);
void update_channel_panning(int32_t channel);
void update_channel_pitch(int32_t channel);
void reset_channel_controllers(int32_t channel);
