#include "synth/kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "synth/fixed_point.h"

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

ALWAYS_INLINE void mono_interpolated_loop(int32_t* __restrict at, const int16_t* __restrict d, int64_t p, int32_t inc,
                                          int32_t n, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t k = 0; k < n; ++k, p += inc) {
        const int64_t i = p >> 14;
        out[k] += static_cast<uint32_t>(amp * interpolate_pair(d[i], d[i + 1], static_cast<int32_t>(p & 16383)));
    }
}

ALWAYS_INLINE void stereo_interpolated_loop(int32_t* __restrict at, const int16_t* __restrict d, int64_t p,
                                            int32_t inc, int32_t n, int32_t left, int32_t right)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t k = 0; k < n; ++k, p += inc) {
        const int64_t i = p >> 14;
        const int32_t s = interpolate_pair(d[i], d[i + 1], static_cast<int32_t>(p & 16383));
        out[2 * k] += static_cast<uint32_t>(left * s);
        out[2 * k + 1] += static_cast<uint32_t>(right * s);
    }
}

// The vector forms multiply a 32-bit lane holding a sample by a 32-bit lane holding
// an amplitude with one 16-bit multiply-add: exact while the amplitude is 0..32767
// (its high half is 0), which every amplitude the mixer computes is. Others take
// the scalar loop.
inline bool amplitudes_fit(int32_t left, int32_t right)
{
    return static_cast<uint32_t>(left) <= 32767 && static_cast<uint32_t>(right) <= 32767;
}

// The filter. A lane holds one output; each adds its 45 products in tap order, as the
// scalar form does, so the vector forms give the same doubles.
constexpr int32_t FIR_TAPS = 45;
constexpr double FIR_LIMIT = 32752.0;
// Outputs whose input values are widened to doubles at a time (a stack buffer of 4.4 KB).
constexpr int32_t FIR_CHUNK = 512;

ALWAYS_INLINE int16_t fir_limit(double acc)
{
    if (acc > FIR_LIMIT)
        acc = FIR_LIMIT;
    if (acc < -FIR_LIMIT)
        acc = -FIR_LIMIT;
    return static_cast<int16_t>(saturate_to_int32(acc));
}

template <typename T>
ALWAYS_INLINE int16_t fir_one(const T* x, const double* h)
{
    double acc = 0.0;
    for (int32_t k = 0; k < FIR_TAPS; ++k)
        acc = acc + x[k] * h[k];
    return fir_limit(acc);
}

// Runs `block` (Width outputs from widened inputs) over the outputs, chunk by chunk, and
// the few outputs left over one at a time.
template <int32_t Width, typename Block>
ALWAYS_INLINE void fir_chunked(const int16_t* scratch, int32_t n, const double* h, int16_t* out, Block block)
{
    alignas(64) double x[FIR_CHUNK + FIR_TAPS - 1];
    for (int32_t start = 0; start < n; start += FIR_CHUNK) {
        const int32_t m = std::min(FIR_CHUNK, n - start);
        for (int32_t i = 0; i < m + FIR_TAPS - 1; ++i)
            x[i] = scratch[start + i];
        int32_t i = 0;
        for (; i + Width <= m; i += Width)
            block(x + i, h, out + start + i);
        for (; i < m; ++i)
            out[start + i] = fir_one(x + i, h);
    }
}

SCALAR_ONLY void fir_scalar(const int16_t* scratch, int32_t n, const double* h, int16_t* out)
{
    for (int32_t i = 0; i < n; ++i)
        out[i] = fir_one(scratch + i, h);
}

// The per-stretch loops over segments, one call per segment.
template <int32_t Stride, typename Stretch>
ALWAYS_INLINE void each_segment(int32_t* at, int64_t p, int32_t inc, const AmpSegment* segments, int32_t count,
                                Stretch stretch)
{
    for (int32_t i = 0; i < count; ++i) {
        stretch(at, p, segments[i]);
        at += Stride * segments[i].frames;
        p += static_cast<int64_t>(segments[i].frames) * inc;
    }
}

inline bool segments_fit(const AmpSegment* segments, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (!amplitudes_fit(segments[i].left, segments[i].right))
            return false;
    return true;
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

SCALAR_ONLY void mix_interpolated_mono_scalar(int32_t* at, const int16_t* d, int64_t, int64_t p, int32_t inc,
                                              const AmpSegment* segments, int32_t count)
{
    each_segment<1>(at, p, inc, segments, count, [&](int32_t* o, int64_t q, const AmpSegment& s) {
        mono_interpolated_loop(o, d, q, inc, s.frames, s.left);
    });
}

SCALAR_ONLY void mix_interpolated_stereo_scalar(int32_t* at, const int16_t* d, int64_t, int64_t p, int32_t inc,
                                                const AmpSegment* segments, int32_t count)
{
    each_segment<2>(at, p, inc, segments, count, [&](int32_t* o, int64_t q, const AmpSegment& s) {
        stereo_interpolated_loop(o, d, q, inc, s.frames, s.left, s.right);
    });
}

constexpr SynthKernels scalar_kernels = {
    .isa = ISA_SCALAR, .interpolate = interpolate_scalar, .mix_mono = mix_mono_scalar,
    .mix_one_side = mix_one_side_scalar, .mix_centre = mix_centre_scalar, .mix_both = mix_both_scalar,
    .mix_interpolated_mono = mix_interpolated_mono_scalar, .mix_interpolated_stereo = mix_interpolated_stereo_scalar,
    .fir = fir_scalar,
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

SSE2 ALWAYS_INLINE __m128i lane_steps_4(int32_t inc)
{
    const auto u = static_cast<uint32_t>(inc);
    return _mm_setr_epi32(0, static_cast<int32_t>(u), static_cast<int32_t>(2 * u), static_cast<int32_t>(3 * u));
}

// Four frames into the mix: r holds their samples; amps is (left, right, left, right).
SSE2 ALWAYS_INLINE void add_stereo_4(int32_t* at, __m128i r, __m128i amps)
{
    auto* o = reinterpret_cast<__m128i*>(at);
    const __m128i first = _mm_madd_epi16(_mm_shuffle_epi32(r, 0x50), amps);    // frames 0 and 1
    const __m128i second = _mm_madd_epi16(_mm_shuffle_epi32(r, 0xFA), amps);   // frames 2 and 3
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), first));
    _mm_storeu_si128(o + 1, _mm_add_epi32(_mm_loadu_si128(o + 1), second));
}

SSE2 ALWAYS_INLINE void add_mono_4(int32_t* at, __m128i r, __m128i amp)
{
    auto* o = reinterpret_cast<__m128i*>(at);
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), _mm_madd_epi16(r, amp)));
}

SSE2 ALWAYS_INLINE void mono_interpolated_sse2(int32_t* at, const int16_t* d, int64_t p, int32_t inc, int32_t n,
                                               int32_t amp)
{
    int32_t k = 0;
    if (amplitudes_fit(amp, 0)) {
        const __m128i steps = lane_steps_4(inc), a = _mm_set1_epi32(amp);
        for (; k + 4 <= n; k += 4, p += 4 * static_cast<int64_t>(inc))
            add_mono_4(at + k, interpolate_4(d, p, inc, steps), a);
    }
    mono_interpolated_loop(at + k, d, p, inc, n - k, amp);
}

SSE2 ALWAYS_INLINE void stereo_interpolated_sse2(int32_t* at, const int16_t* d, int64_t p, int32_t inc, int32_t n,
                                                 int32_t left, int32_t right)
{
    int32_t k = 0;
    if (amplitudes_fit(left, right)) {
        const __m128i steps = lane_steps_4(inc), amps = _mm_setr_epi32(left, right, left, right);
        for (; k + 4 <= n; k += 4, p += 4 * static_cast<int64_t>(inc))
            add_stereo_4(at + 2 * k, interpolate_4(d, p, inc, steps), amps);
    }
    stereo_interpolated_loop(at + 2 * k, d, p, inc, n - k, left, right);
}

SSE2 void mix_interpolated_mono_sse2(int32_t* at, const int16_t* d, int64_t, int64_t p, int32_t inc,
                                     const AmpSegment* segments, int32_t count)
{
    each_segment<1>(at, p, inc, segments, count, [&](int32_t* o, int64_t q, const AmpSegment& s) {
        mono_interpolated_sse2(o, d, q, inc, s.frames, s.left);
    });
}

SSE2 void mix_interpolated_stereo_sse2(int32_t* at, const int16_t* d, int64_t, int64_t p, int32_t inc,
                                       const AmpSegment* segments, int32_t count)
{
    each_segment<2>(at, p, inc, segments, count, [&](int32_t* o, int64_t q, const AmpSegment& s) {
        stereo_interpolated_sse2(o, d, q, inc, s.frames, s.left, s.right);
    });
}

// The limit in lanes: NaN (never from finite taps) gives 0 as the scalar form's does.
SSE2 ALWAYS_INLINE __m128i fir_limit_2(__m128d acc)
{
    const __m128d limited = _mm_min_pd(_mm_max_pd(acc, _mm_set1_pd(-FIR_LIMIT)), _mm_set1_pd(FIR_LIMIT));
    return _mm_cvttpd_epi32(_mm_and_pd(limited, _mm_cmpord_pd(acc, acc)));
}

// Eight outputs in four pairs of lanes.
SSE2 ALWAYS_INLINE void fir_8_sse2(const double* x, const double* h, int16_t* out)
{
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t k = 0; k < FIR_TAPS; ++k) {
        const __m128d t = _mm_set1_pd(h[k]);
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(x + k), t));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(x + k + 2), t));
        a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(x + k + 4), t));
        a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(x + k + 6), t));
    }
    const __m128i low = _mm_unpacklo_epi64(fir_limit_2(a0), fir_limit_2(a1));
    const __m128i high = _mm_unpacklo_epi64(fir_limit_2(a2), fir_limit_2(a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
}

SSE2 void fir_sse2(const int16_t* scratch, int32_t n, const double* h, int16_t* out)
{
    fir_chunked<8>(scratch, n, h, out, fir_8_sse2);
}

constexpr SynthKernels sse2_kernels = {
    .isa = ISA_SSE2, .interpolate = interpolate_sse2, .mix_mono = mix_mono_sse2,
    .mix_one_side = mix_one_side_sse2, .mix_centre = mix_centre_sse2, .mix_both = mix_both_sse2,
    .mix_interpolated_mono = mix_interpolated_mono_sse2, .mix_interpolated_stereo = mix_interpolated_stereo_sse2,
    .fir = fir_sse2,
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

// For steps up to two samples each half of eight outputs finds its four pairs in the
// eight values from its first index on: the values are read as two 16-byte windows and
// the pairs picked out with one byte shuffle. A window reads past the pairs it needs,
// so the groups whose windows fit inside the readable values are counted first.
constexpr int32_t PAIR_WINDOW_STEP_LIMIT = 2 << 14;

// The last position at which a group of eight may start and find both its windows
// inside the readable values (its second window starts at (p + 4·inc) >> 14, which
// must be at most readable − 8); below every position when the windows do not apply.
inline int64_t last_window_group(int64_t readable, int32_t inc)
{
    if (inc < 0 || inc > PAIR_WINDOW_STEP_LIMIT)
        return -1;
    return ((readable - 7) << 14) - 1 - 4 * static_cast<int64_t>(inc);
}

// Eight outputs at p, p + inc, ... as interpolate_8 gives them; `lanes` holds the low
// 32 bits of the eight positions.
AVX2 ALWAYS_INLINE __m256i interpolate_8_window(const int16_t* d, int64_t p, int32_t inc, __m256i lanes)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + (p >> 14)));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + ((p + 4 * static_cast<int64_t>(inc)) >> 14)));
    const __m256i window = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    // Each lane's index less its half's first index (lanes 0 and 4), 0..6; the indices
    // are taken modulo 2^18 from the 32-bit positions, which a difference survives.
    const __m256i index = _mm256_srli_epi32(lanes, 14);
    const __m256i rel = _mm256_and_si256(_mm256_sub_epi32(index, _mm256_shuffle_epi32(index, 0x00)),
                                         _mm256_set1_epi32(0x3FFFF));
    // Bytes 2·rel .. 2·rel + 3 of the window: the value at the index and the next one.
    const __m256i low_byte = _mm256_shuffle_epi8(_mm256_add_epi32(rel, rel),
                                                 _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12,
                                                                  0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12));
    const __m256i pairs = _mm256_shuffle_epi8(window, _mm256_add_epi32(low_byte, _mm256_set1_epi32(0x03020100)));
    const __m256i f = _mm256_and_si256(lanes, _mm256_set1_epi32(16383));
    const __m256i w = _mm256_or_si256(_mm256_slli_epi32(f, 16), _mm256_sub_epi32(_mm256_set1_epi32(16384), f));
    return _mm256_srai_epi32(_mm256_madd_epi16(pairs, w), 14);
}

AVX2 ALWAYS_INLINE __m256i lane_positions_8(int64_t p, __m256i steps)
{
    return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(p)), steps);
}

// Eight frames at a time, their amplitudes chosen lane by lane where a segment ends
// inside them, then the last few frames one by one: a segment is about 35 frames
// long, so its ends must cost little. Windows while they fit, pair loads after.
template <bool Mono>
struct SegmentCursor {
    const AmpSegment* segments;
    int32_t index = 0;
    int32_t end;   // frames before the current segment's end

    explicit SegmentCursor(const AmpSegment* s) : segments(s), end(s[0].frames) {}
    const AmpSegment& at(int32_t frame)
    {
        while (frame >= end)
            end += segments[++index].frames;
        return segments[index];
    }
};

AVX2 ALWAYS_INLINE __m256i stereo_amps(const AmpSegment& s)
{
    return _mm256_setr_epi32(s.left, s.right, s.left, s.right, s.left, s.right, s.left, s.right);
}

// The amplitudes of frames k .. k + 7 (the two halves for stereo, one for mono).
template <bool Mono>
AVX2 ALWAYS_INLINE void group_amps(SegmentCursor<Mono>& c, int32_t k, __m256i& uniform, __m256i& first,
                                   __m256i& second)
{
    if (k + 8 <= c.end) {
        first = second = uniform;
        return;
    }
    alignas(32) int32_t lanes[16];
    for (int32_t j = 0; j < 8; ++j) {
        const AmpSegment& s = c.at(k + j);
        if constexpr (Mono) {
            lanes[j] = s.left;
        } else {
            lanes[2 * j] = s.left;
            lanes[2 * j + 1] = s.right;
        }
    }
    first = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    second = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8));
    uniform = Mono ? _mm256_set1_epi32(c.segments[c.index].left) : stereo_amps(c.segments[c.index]);
}

template <bool Mono>
AVX2 ALWAYS_INLINE void add_group(int32_t* at, __m256i r, __m256i first, __m256i second)
{
    auto* o = reinterpret_cast<__m256i*>(at);
    if constexpr (Mono) {
        _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), _mm256_madd_epi16(r, first)));
    } else {
        const __m256i a = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)), first);
        const __m256i b = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)), second);
        _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), a));
        _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1), b));
    }
}

template <bool Mono>
AVX2 ALWAYS_INLINE void segments_avx2(int32_t* at, const int16_t* d, int64_t readable, int64_t p, int32_t inc,
                                      const AmpSegment* segments, int32_t count)
{
    constexpr int32_t stride = Mono ? 1 : 2;
    int32_t total = 0;
    for (int32_t i = 0; i < count; ++i)
        total += segments[i].frames;
    int32_t k = 0;
    SegmentCursor<Mono> c(segments);
    if (segments_fit(segments, count)) {
        const __m256i steps = lane_steps_8(inc);
        __m256i uniform = Mono ? _mm256_set1_epi32(segments[0].left) : stereo_amps(segments[0]), first, second;
        const int64_t last = last_window_group(readable, inc);
        for (; k + 8 <= total && p <= last; k += 8, p += 8 * static_cast<int64_t>(inc)) {
            group_amps(c, k, uniform, first, second);
            add_group<Mono>(at + stride * k, interpolate_8_window(d, p, inc, lane_positions_8(p, steps)), first, second);
        }
        for (; k + 8 <= total; k += 8, p += 8 * static_cast<int64_t>(inc)) {
            group_amps(c, k, uniform, first, second);
            add_group<Mono>(at + stride * k, interpolate_8(d, p, inc, steps), first, second);
        }
    }
    for (; k < total; ++k, p += inc) {
        const AmpSegment& s = c.at(k);
        if constexpr (Mono)
            mono_interpolated_loop(at + k, d, p, inc, 1, s.left);
        else
            stereo_interpolated_loop(at + 2 * k, d, p, inc, 1, s.left, s.right);
    }
}

AVX2 void mix_interpolated_mono_avx2(int32_t* at, const int16_t* d, int64_t readable, int64_t p, int32_t inc,
                                     const AmpSegment* segments, int32_t count)
{
    segments_avx2<true>(at, d, readable, p, inc, segments, count);
}

AVX2 void mix_interpolated_stereo_avx2(int32_t* at, const int16_t* d, int64_t readable, int64_t p, int32_t inc,
                                       const AmpSegment* segments, int32_t count)
{
    segments_avx2<false>(at, d, readable, p, inc, segments, count);
}

AVX2 ALWAYS_INLINE __m128i fir_limit_4(__m256d acc)
{
    const __m256d limited =
        _mm256_min_pd(_mm256_max_pd(acc, _mm256_set1_pd(-FIR_LIMIT)), _mm256_set1_pd(FIR_LIMIT));
    return _mm256_cvttpd_epi32(_mm256_and_pd(limited, _mm256_cmp_pd(acc, acc, _CMP_ORD_Q)));
}

// Sixteen outputs in four sets of four lanes: enough independent sums to hide the
// additions' latency.
AVX2 ALWAYS_INLINE void fir_16_avx2(const double* x, const double* h, int16_t* out)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t k = 0; k < FIR_TAPS; ++k) {
        const __m256d t = _mm256_broadcast_sd(h + k);
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + k), t));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(x + k + 4), t));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(x + k + 8), t));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(x + k + 12), t));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(fir_limit_4(a0), fir_limit_4(a1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(fir_limit_4(a2), fir_limit_4(a3)));
}

AVX2 void fir_avx2(const int16_t* scratch, int32_t n, const double* h, int16_t* out)
{
    fir_chunked<16>(scratch, n, h, out, fir_16_avx2);
}

constexpr SynthKernels avx2_kernels = {
    .isa = ISA_AVX2, .interpolate = interpolate_avx2, .mix_mono = mix_mono_avx2,
    .mix_one_side = mix_one_side_avx2, .mix_centre = mix_centre_avx2, .mix_both = mix_both_avx2,
    .mix_interpolated_mono = mix_interpolated_mono_avx2, .mix_interpolated_stereo = mix_interpolated_stereo_avx2,
    .fir = fir_avx2,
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

// The fused loops of AVX-512 are the AVX2 ones compiled for the wider target (more
// registers, EVEX forms): a 512-bit form could not be checked on the processors at hand.
AVX512 void mix_interpolated_mono_avx512(int32_t* at, const int16_t* d, int64_t readable, int64_t p, int32_t inc,
                                         const AmpSegment* segments, int32_t count)
{
    segments_avx2<true>(at, d, readable, p, inc, segments, count);
}

AVX512 void mix_interpolated_stereo_avx512(int32_t* at, const int16_t* d, int64_t readable, int64_t p, int32_t inc,
                                           const AmpSegment* segments, int32_t count)
{
    segments_avx2<false>(at, d, readable, p, inc, segments, count);
}

AVX512 void fir_avx512(const int16_t* scratch, int32_t n, const double* h, int16_t* out)
{
    fir_chunked<16>(scratch, n, h, out, fir_16_avx2);
}

constexpr SynthKernels avx512_kernels = {
    .isa = ISA_AVX512, .interpolate = interpolate_avx512, .mix_mono = mix_mono_avx512,
    .mix_one_side = mix_one_side_avx512, .mix_centre = mix_centre_avx512, .mix_both = mix_both_avx512,
    .mix_interpolated_mono = mix_interpolated_mono_avx512,
    .mix_interpolated_stereo = mix_interpolated_stereo_avx512, .fir = fir_avx512,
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
    return &kernels_for(choose_isa(std::getenv("ORVASTEL_ISA"), best_isa(), stderr));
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
