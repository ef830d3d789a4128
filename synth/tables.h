// Lookup tables of the synthesis code: nothing periodic or exponential is computed
// while rendering.
#pragma once
#include <array>
#include <cstdint>

// Built at the first call from any thread, then never written again.
const std::array<double, 257>& sine_table();      // a quarter period
const std::array<uint8_t, 128>& volume_curve();   // 7-bit logarithmic
extern const std::array<int32_t, 128> note_frequency;   // mHz, note 69 = 440000
extern const std::array<double, 128> semitone_ratio;    // 2^(j/12)
extern const std::array<double, 256> fine_ratio;        // 2^(i/3072)

// Builds the computed tables now rather than at their first use.
void build_tables();

// sin(2 pi (index mod 1024) / 1024); bits above 9 are ignored.
double lookup_sine(int32_t index);

// Frequency factor of an upward offset of `amount` 1/8192 semitones; amounts of
// 128 semitones or more count as just below, negative amounts as 0.
double pitch_ratio(int32_t amount);
