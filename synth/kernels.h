// The inner loops of the resampler and the mixer, one set per instruction set. Every
// set computes exactly what the scalar set does; the vector sets only do it in lanes.
#pragma once
#include <cstdint>

#include "synth/isa.h"

// The interpolation between two neighbouring values at a fraction f (0..16383): a
// difference times f stays below 2^30, and the result lies between a and b.
inline int16_t interpolate_pair(int32_t a, int32_t b, int32_t f)
{
    return static_cast<int16_t>(a + (((b - a) * f) >> 14));
}

// Frames (at least 1) mixed with one pair of amplitudes.
struct AmpSegment {
    int32_t frames;
    int32_t left, right;
};

struct SynthKernels {
    Isa isa;
    // out[k] = the interpolation at position p + k × inc, for k < n. The caller makes
    // sure that every index read (a position's index and the one after it) lies in
    // 0..readable − 1; nothing outside that is touched.
    void (*interpolate)(int16_t* out, const int16_t* data, int64_t readable, int64_t p, int32_t inc, int32_t n);
    // The mixing routines without control points: each adds amplitude × sample in
    // wrapping 32-bit arithmetic.
    void (*mix_mono)(int32_t* at, const int16_t* s, int32_t frames, int32_t amp);
    void (*mix_one_side)(int32_t* at, const int16_t* s, int32_t frames, int32_t amp);   // every second value
    void (*mix_centre)(int32_t* at, const int16_t* s, int32_t frames, int32_t amp);
    void (*mix_both)(int32_t* at, const int16_t* s, int32_t frames, int32_t left, int32_t right);
    // Interpolation and mixing in one pass, over `count` segments of frames in a row,
    // each with its own amplitudes (the stretches between a voice's control points):
    // for frame k, the interpolation at p + k × inc (as `interpolate` gives it, with
    // the same reads) times its segment's left amplitude, added into at[k] (mono), or
    // times left into at[2k] and times right into at[2k + 1] (stereo; one side or the
    // centre are left or right 0, or both the same).
    void (*mix_interpolated_mono)(int32_t* at, const int16_t* data, int64_t readable, int64_t p, int32_t inc,
                                  const AmpSegment* segments, int32_t count);
    void (*mix_interpolated_stereo)(int32_t* at, const int16_t* data, int64_t readable, int64_t p, int32_t inc,
                                    const AmpSegment* segments, int32_t count);
    // The anti-alias filter's 45 taps over n outputs, as apply_fir (sample_prep.h) says:
    // every form sums the products in tap order, in double precision.
    void (*fir)(const int16_t* scratch, int32_t n, const double* h, int16_t* out);
};

// The set in use: the level ORVASTEL_ISA names (scalar, sse2, avx2, avx512, in any
// case) if the processor has it, else the best it has, chosen at the first call; a
// value that names no level, or one the processor lacks, is a warning on stderr.
const SynthKernels& synth_kernels();
// Puts a level in use (tests, benchmarks); false, and nothing changed, if the
// processor lacks it.
bool use_isa(Isa level);
