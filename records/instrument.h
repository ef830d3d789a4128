// A loaded GF1 patch: its samples converted to the engine's forms.
#pragma once
#include <cstdint>

inline constexpr uint8_t MODE_16BIT = 1 << 0;
inline constexpr uint8_t MODE_UNSIGNED = 1 << 1;
inline constexpr uint8_t MODE_LOOPING = 1 << 2;
inline constexpr uint8_t MODE_PINGPONG = 1 << 3;
inline constexpr uint8_t MODE_REVERSE = 1 << 4;
inline constexpr uint8_t MODE_SUSTAIN = 1 << 5;
inline constexpr uint8_t MODE_ENVELOPE = 1 << 6;
inline constexpr uint8_t MODE_CLAMPED = 1 << 7;

// Positions and lengths carry 14 fraction bits (16384 = one value of data) from the
// moment the loader hands the sample over; 64-bit so that samples longer than 131071
// frames do not wrap.
struct Sample {
    double volume;
    int64_t loop_start;
    int64_t loop_end;
    int64_t data_length;
    int32_t sample_rate;   // Hz; 0 once prepared at the output rate for a fixed note
    int32_t low_freq;      // mHz
    int32_t high_freq;
    int32_t root_freq;
    int32_t envelope_rate[6];
    int32_t envelope_offset[6];
    int32_t tremolo_sweep;
    int32_t tremolo_sweep_increment;
    int32_t tremolo_phase_increment;
    int32_t tremolo_depth;
    int32_t vibrato_sweep;
    int32_t vibrato_sweep_increment;
    int32_t vibrato_phase_increment;
    int32_t vibrato_depth;
    int32_t vibrato_period;
    uint8_t modes;
    uint8_t reserved;
    uint8_t panning;
    uint8_t note;          // fixed key the data were prepared for; 0 = none
    // data_length >> 14 values, followed by two copies of the last value (0 when
    // empty) so that interpolation past the end reads defined data.
    int16_t* data;
};

struct Instrument {
    int32_t sample_count;
    Sample* samples;
};
