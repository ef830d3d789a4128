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

constexpr SynthKernels scalar_kernels = {ISA_SCALAR,     interpolate_scalar, mix_mono_scalar,
                                         mix_one_side_scalar, mix_centre_scalar,  mix_both_scalar};

#ifdef ORVASTEL_X86

#define SSE2 __attribute__((target("sse2")))
#define AVX2 __attribute__((target("avx2")))

MIXERS(sse2, SSE2)
MIXERS(avx2, AVX2)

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

constexpr SynthKernels sse2_kernels = {ISA_SSE2,         interpolate_sse2, mix_mono_sse2,
                                       mix_one_side_sse2, mix_centre_sse2,  mix_both_sse2};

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

constexpr SynthKernels avx2_kernels = {ISA_AVX2,         interpolate_avx2, mix_mono_avx2,
                                       mix_one_side_avx2, mix_centre_avx2,  mix_both_avx2};

#endif  // ORVASTEL_X86

const SynthKernels& kernels_for(Isa level)
{
#ifdef ORVASTEL_X86
    switch (level) {
    case ISA_SCALAR: return scalar_kernels;
    case ISA_SSE2: return sse2_kernels;
    case ISA_AVX2: return avx2_kernels;
    case ISA_AVX512: return avx2_kernels;   // still to come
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
