// One sounding sample and what the mixer needs of it.
#pragma once
#include <cstdint>

struct Sample;
struct MidiEvent;

inline constexpr uint8_t VOICE_FREE = 0;
inline constexpr uint8_t VOICE_RELEASED = 1;
inline constexpr uint8_t VOICE_DYING = 2;
inline constexpr uint8_t VOICE_ON = 8;          // 8 and above: the key counts as held
inline constexpr uint8_t VOICE_SUSTAINED = 9;

inline constexpr int32_t ENVELOPE_FULL = 1015808;   // envelope level at full loudness (31 * 32768)

inline constexpr int32_t PAN_BOTH = 0;
inline constexpr int32_t PAN_LEFT = 1;
inline constexpr int32_t PAN_RIGHT = 2;
inline constexpr int32_t PAN_CENTRE = 3;

struct Voice {
    uint8_t status;
    uint8_t channel;
    uint8_t note;
    uint8_t velocity;
    int32_t envelope_increment;   // per control point; 0 = envelope idle
    int32_t envelope_target;
    int32_t envelope_volume;      // 0..ENVELOPE_FULL
    int32_t tremolo_sweep_count;
    int32_t tremolo_sweep_increment;
    int32_t tremolo_phase_increment;   // 0 = no tremolo
    int32_t tremolo_depth;
    int32_t tremolo_phase;
    int32_t vibrato_sweep_count;
    int32_t vibrato_sweep_increment;
    int32_t vibrato_phase_increment;
    int32_t vibrato_depth;
    int32_t vibrato_period;       // 0 = no vibrato
    int32_t vibrato_countdown;
    int32_t vibrato_phase;
    int32_t base_frequency;       // mHz, unbent
    int32_t frequency;            // mHz, after pitch bend
    int64_t sample_offset;        // 14 fraction bits, 64-bit like the sample's lengths
    int32_t sample_increment;     // 14 fraction bits; negative running backwards
    int32_t control_update_count;
    int32_t ramp_step_left;
    int32_t ramp_step_right;
    int32_t envelope_stage;       // next stage to load, 0..5
    int32_t control_countdown;    // output samples left in the control period
    int32_t panning;
    int32_t pan_mode;
    int32_t ramp_divisor;
    double increment_ratio;       // sample_increment per mHz of frequency
    double left_volume;
    double right_volume;
    double tremolo_factor;
    double vibrato_depth_scale;
    int32_t left_amp;             // 0..4095, 2048 = unity
    int32_t right_amp;
    Sample* sample;
};

