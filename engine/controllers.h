// From channel state to a voice's pitch and loudness, and which voices a
// controller change reaches.
#pragma once
#include <cstdint>

#include "records/voice.h"

struct Engine;

void update_frequency(Engine& engine, Voice& voice);   // frequency and sample_increment, with pitch bend
void update_volumes(Engine& engine, Voice& voice);     // left_volume and right_volume
void update_channel_volumes(Engine& engine, int32_t channel);
void update_channel_panning(Engine& engine, int32_t channel);
void update_channel_pitch(Engine& engine, int32_t channel);
void reset_channel_controllers(Engine& engine, int32_t channel);
