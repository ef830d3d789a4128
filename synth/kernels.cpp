#include "synth/kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVASTEL_X86 1
#endif

// The scalar set stays scalar, so that it is a reference the vector sets are tested
// against and a figure to compare with (clang has no such switch per function).
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_ONLY __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_ONLY
#endif
#define ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

// The readable forms of the loops; each set compiles them for its own processor.

ALWAYS_INLINE void interpolate_loop(int16_t* out, const int16_t* d, int64_t p, int32_t inc, int32_t n)
{
    for (int32_t k = 0; k < n; ++k, p += inc) {
        const int64_t i = p >> 14;
        out[k] = interpolate_pair(d[i], d[i + 1], static_cast<int32_t>(p & 16383));
    }
}

ALWAYS_INLINE void mono_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i)
        out[i] += static_cast<uint32_t>(amp * s[i]);
}

ALWAYS_INLINE void one_side_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i)
        out[2 * i] += static_cast<uint32_t>(amp * s[i]);
}

ALWAYS_INLINE void centre_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<uint32_t>(amp * s[i]);
        out[2 * i] += v;
        out[2 * i + 1] += v;
    }
}

ALWAYS_INLINE void both_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t left,
                             int32_t right)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i) {
        out[2 * i] += static_cast<uint32_t>(left * s[i]);
        out[2 * i + 1] += static_cast<uint32_t>(right * s[i]);
    }
}

// One set of mixing routines per target: the same loops, vectorised by the compiler
// for the target's registers.
#define MIXERS(SUFFIX, ATTRIBUTES)                                                                    \
    ATTRIBUTES void mix_mono_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp)     \
    {                                                                                                 \
        mono_loop(at, s, frames, amp);                                                                \
    }                                                                                                 \
    ATTRIBUTES void mix_one_side_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp) \
    {                                                                                                 \
        one_side_loop(at, s, frames, amp);                                                            \
    }                                                                                                 \
    ATTRIBUTES void mix_centre_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp)   \
    {                                                                                                 \
        centre_loop(at, s, frames, amp);                                                              \
    }                                                                                                 \
    ATTRIBUTES void mix_both_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t left,    \
                                      int32_t right)                                                  \
    {                                                                                                 \
        both_loop(at, s, frames, left, right);                                                        \
    }

SCALAR_ONLY void interpolate_scalar(int16_t* out, const int16_t* d, int64_t, int64_t p, int32_t inc, int32_t n)
{
    interpolate_loop(out, d, p, inc, n);
}
MIXERS(scalar, SCALAR_ONLY)

constexpr SynthKernels scalar_kernels = {
    .isa = ISA_SCALAR, .interpolate = interpolate_scalar, .mix_mono = mix_mono_scalar,
    .mix_one_side = mix_one_side_scalar, .mix_centre = mix_centre_scalar, .mix_both = mix_both_scalar,
};

#ifdef ORVASTEL_X86

#define SSE2 __attribute__((target("sse2")))
#define AVX2 __attribute__((target("avx2")))
#define AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

MIXERS(sse2, SSE2)
MIXERS(avx2, AVX2)
MIXERS(avx512, AVX512)

// The two neighbouring values at an index as one 32-bit lane, the first in its low half.
ALWAYS_INLINE int32_t load_pair(const int16_t* d, int64_t i)
{
    int32_t v;
    std::memcpy(&v, d + i, sizeof v);
    return v;
}

// In every lane below, a pair (a, b) and the weights (16384 − f, f) make one
// multiply-add: 16384·a + (b − a)·f, and the arithmetic shift by 14 then gives exactly
// a + ((b − a)·f >> 14), since 16384·a is a whole multiple. The fraction of a position
// only needs its low 14 bits, so it is computed in wrapping 32-bit lanes.

SSE2 ALWAYS_INLINE __m128i interpolate_4(const int16_t* d, int64_t p, int64_t inc, __m128i steps)
{
    const __m128i pairs = _mm_setr_epi32(load_pair(d, p >> 14), load_pair(d, (p + inc) >> 14),
                                         load_pair(d, (p + 2 * inc) >> 14), load_pair(d, (p + 3 * inc) >> 14));
    const __m128i f = _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(p)), steps), _mm_set1_epi32(16383));
    const __m128i w = _mm_or_si128(_mm_slli_epi32(f, 16), _mm_sub_epi32(_mm_set1_epi32(16384), f));
    return _mm_srai_epi32(_mm_madd_epi16(pairs, w), 14);
}

SSE2 void interpolate_sse2(int16_t* out, const int16_t* d, int64_t, int64_t p, int32_t inc, int32_t n)
{
    const auto u = static_cast<uint32_t>(inc);
    const __m128i steps = _mm_setr_epi32(0, static_cast<int32_t>(u), static_cast<int32_t>(2 * u),
                                         static_cast<int32_t>(3 * u));
    int32_t k = 0;
    for (; k + 8 <= n; k += 8, p += 8 * static_cast<int64_t>(inc)) {
        const __m128i lo = interpolate_4(d, p, inc, steps);
        const __m128i hi = interpolate_4(d, p + 4 * static_cast<int64_t>(inc), inc, steps);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(lo, hi));
    }
    interpolate_loop(out + k, d, p, inc, n - k);
}

constexpr SynthKernels sse2_kernels = {
    .isa = ISA_SSE2, .interpolate = interpolate_sse2, .mix_mono = mix_mono_sse2,
    .mix_one_side = mix_one_side_sse2, .mix_centre = mix_centre_sse2, .mix_both = mix_both_sse2,
};

// AVX2 reads each pair with its own load: in a trial its gathers were slower.
AVX2 ALWAYS_INLINE __m256i interpolate_8(const int16_t* d, int64_t p, int64_t inc, __m256i steps)
{
    const __m256i pairs = _mm256_setr_epi32(
        load_pair(d, p >> 14), load_pair(d, (p + inc) >> 14), load_pair(d, (p + 2 * inc) >> 14),
        load_pair(d, (p + 3 * inc) >> 14), load_pair(d, (p + 4 * inc) >> 14), load_pair(d, (p + 5 * inc) >> 14),
        load_pair(d, (p + 6 * inc) >> 14), load_pair(d, (p + 7 * inc) >> 14));
    const __m256i f =
        _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(p)), steps), _mm256_set1_epi32(16383));
    const __m256i w = _mm256_or_si256(_mm256_slli_epi32(f, 16), _mm256_sub_epi32(_mm256_set1_epi32(16384), f));
    return _mm256_srai_epi32(_mm256_madd_epi16(pairs, w), 14);
}

AVX2 ALWAYS_INLINE __m256i lane_steps_8(int32_t inc)
{
    const auto u = static_cast<uint32_t>(inc);
    return _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(u)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

AVX2 ALWAYS_INLINE void interpolate_pairs_avx2(int16_t* out, const int16_t* d, int64_t p, int32_t inc, int32_t n)
{
    const __m256i steps = lane_steps_8(inc);
    int32_t k = 0;
    for (; k + 16 <= n; k += 16, p += 16 * static_cast<int64_t>(inc)) {
        const __m256i lo = interpolate_8(d, p, inc, steps);
        const __m256i hi = interpolate_8(d, p + 8 * static_cast<int64_t>(inc), inc, steps);
        // The pack works within 128-bit halves: put the four quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
    }
    interpolate_loop(out + k, d, p, inc, n - k);
}

AVX2 void interpolate_avx2(int16_t* out, const int16_t* d, int64_t, int64_t p, int32_t inc, int32_t n)
{
    interpolate_pairs_avx2(out, d, p, inc, n);
}

constexpr SynthKernels avx2_kernels = {
    .isa = ISA_AVX2, .interpolate = interpolate_avx2, .mix_mono = mix_mono_avx2,
    .mix_one_side = mix_one_side_avx2, .mix_centre = mix_centre_avx2, .mix_both = mix_both_avx2,
};

// AVX-512BW: sixteen outputs from a window of 64 values read at once, the pairs picked
// out of it by one two-register permute. The window must hold every pair of the
// sixteen: 16383 + 15 × |inc| below 62 × 16384 samples, so steps up to 4 samples.
// Larger steps take the pair loads.
constexpr int32_t WINDOW_STEP_LIMIT = 4 << 14;

// GCC 12's own AVX-512 shift intrinsics start from an "undefined" register that its
// -Wmaybe-uninitialized then reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

AVX512 void interpolate_avx512(int16_t* out, const int16_t* d, int64_t readable, int64_t p, int32_t inc, int32_t n)
{
    if (inc > WINDOW_STEP_LIMIT || inc < -WINDOW_STEP_LIMIT) {
        interpolate_pairs_avx2(out, d, p, inc, n);
        return;
    }
    const __m512i steps = _mm512_mullo_epi32(_mm512_set1_epi32(inc),
                                             _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i fraction_mask = _mm512_set1_epi32(16383), unity = _mm512_set1_epi32(16384),
                  next = _mm512_set1_epi32(0x10000);
    for (int32_t k = 0; k < n; k += 16, p += 16 * static_cast<int64_t>(inc)) {
        const int32_t m = std::min(16, n - k);
        // The window starts at the lowest index of the lanes in use.
        const int64_t base = (inc >= 0 ? p : p + (m - 1) * static_cast<int64_t>(inc)) >> 14;
        const int64_t avail = readable - base;
        const uint64_t window = avail >= 64 ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
        const __m512i low = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(window), d + base);
        const __m512i high = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(window >> 32), d + base + 32);
        // Positions relative to the window fit 32 bits (below 2^20 in the lanes in use).
        const __m512i rel = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(p - (base << 14))), steps);
        const __m512i index = _mm512_srai_epi32(rel, 14);
        // Each 32-bit lane asks for the value at its index (low half) and the next one.
        const __m512i pair_index = _mm512_add_epi32(_mm512_or_si512(_mm512_slli_epi32(index, 16), index), next);
        const __m512i pairs = _mm512_permutex2var_epi16(low, pair_index, high);
        const __m512i f = _mm512_and_si512(rel, fraction_mask);
        const __m512i w = _mm512_or_si512(_mm512_slli_epi32(f, 16), _mm512_sub_epi32(unity, f));
        const __m512i r = _mm512_srai_epi32(_mm512_madd_epi16(pairs, w), 14);
        _mm512_mask_cvtepi32_storeu_epi16(out + k, static_cast<__mmask16>((1u << m) - 1), r);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

constexpr SynthKernels avx512_kernels = {
    .isa = ISA_AVX512, .interpolate = interpolate_avx512, .mix_mono = mix_mono_avx512,
    .mix_one_side = mix_one_side_avx512, .mix_centre = mix_centre_avx512, .mix_both = mix_both_avx512,
};

#endif  // ORVASTEL_X86

const SynthKernels& kernels_for(Isa level)
{
#ifdef ORVASTEL_X86
    switch (level) {
    case ISA_SCALAR: return scalar_kernels;
    case ISA_SSE2: return sse2_kernels;
    case ISA_AVX2: return avx2_kernels;
    case ISA_AVX512: return avx512_kernels;
    }
#endif
    (void)level;
    return scalar_kernels;
}

const SynthKernels* choose_kernels()
{
    Isa level = best_isa();
    Isa asked;
    if (const char* text = std::getenv("ORVASTEL_ISA"); text != nullptr && parse_isa(text, asked))
        level = std::min(level, asked);
    return &kernels_for(level);
}

std::atomic<const SynthKernels*> kernels_in_use{nullptr};

}  // namespace

const SynthKernels& synth_kernels()
{
    const SynthKernels* k = kernels_in_use.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = choose_kernels();
        kernels_in_use.store(k, std::memory_order_release);
    }
    return *k;
}

bool use_isa(Isa level)
{
    if (!isa_supported(level))
        return false;
    kernels_in_use.store(&kernels_for(level), std::memory_order_release);
    return true;
}
