// Load-time preparation of sample data: anti-alias filtering and pre-resampling to
// a fixed note.
#pragma once
#include <cstdint>

struct Engine;
struct Sample;

// Both give up early once stop_requested() is true (the loader then drops the patch):
// the filter leaves the data partly filtered, the re-rendering leaves the sample as it was.

// Low-pass filters data recorded above the output rate: the first `values` 16-bit
// values of sample.data (the loader calls it before the lengths are fixed point).
void antialias_filter(Engine& engine, Sample& sample, int64_t values);

// Re-renders a non-looping fixed-note sample at the output rate (sample_rate becomes 0).
// Lengths are fixed point here.
void resample_to_fixed_note(Engine& engine, Sample& sample);

// How many data values resample_to_fixed_note would make for a sample of these fields
// (data_length fixed point), at the current output rate; 0 when it leaves it alone.
int64_t fixed_note_frames(Engine& engine, int64_t data_length, int32_t sample_rate, int32_t root_freq, uint8_t note);

// Internal steps, exposed for their tests.
double bessel_i0(double x);
void design_lowpass(double fc, double g[23]);
// The 45 symmetric taps for cut-off fc (output rate / sample rate), normalised to a
// sum of 1; returns the sum before normalisation.
double antialias_taps(double fc, double h[45]);
// scratch holds 23 zeros, the n values and 23 zeros; out[i] is centred on scratch[i + 22].
void apply_fir(const int16_t* scratch, int32_t n, const double h[45], int16_t* out);
