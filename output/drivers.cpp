#include "output/drivers.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "records/engine.h"
#include "synth/kernels.h"

void install_output_drivers(Engine& engine)
{
    install_wave_out_driver(engine);
    install_wav_file_driver(engine);
}

// Both conversions work in place: a step reads its inputs into registers before it
// stores its outputs, which land at or before the bytes it read, never on inputs that a
// later step reads. Shift and saturating pack give exactly the clamp of the scalar tail.
void convert_to_s16(int32_t* buffer, int32_t count)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)), 12);
        const __m128i b = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 4)), 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < count; ++i) {
        const int32_t v = std::clamp(buffer[i] >> 12, -32768, 32767);
        out[2 * i] = static_cast<unsigned char>(v);
        out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

void convert_to_u8(int32_t* buffer, int32_t count)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
    for (; i + 16 <= count; i += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(buffer + i);
        const __m128i low = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(in), 20),
                                            _mm_srai_epi32(_mm_loadu_si128(in + 1), 20));
        const __m128i high = _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(in + 2), 20),
                                             _mm_srai_epi32(_mm_loadu_si128(in + 3), 20));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_packs_epi16(low, high), sign));
    }
#endif
    for (; i < count; ++i) {
        const int32_t v = std::clamp(buffer[i] >> 20, -128, 127);
        out[i] = static_cast<unsigned char>(v ^ 0x80);
    }
}

namespace {

// One magnitude at a time, for the tails and for processors without SSE2.
template <int32_t SHIFT, int32_t LIMIT>
void tally_one(int32_t mix, int64_t& clipped, int64_t& peak, uint64_t& squares)
{
    const int32_t v = mix >> SHIFT;
    clipped += (v > LIMIT || v < -LIMIT - 1) ? 1 : 0;
    peak = std::max<int64_t>(peak, v < 0 ? -int64_t{v} : int64_t{v});
    const int64_t c = std::clamp(v, -LIMIT - 1, LIMIT);
    squares += static_cast<uint64_t>(c * c);
}

#if defined(__SSE2__)
// With t = v XOR (v >> 31) (v for v >= 0, -v - 1 below), a value clips exactly when
// t > 32767, and its magnitude is t - (v >> 31). Squares of the saturated values come
// from one multiply-add of the packed 16-bit pairs: each 32-bit sum is at most 2^31,
// exact when read unsigned, and is widened to 64 bits before it is added.
// Converts and tallies from index `i` on, in whole steps; returns where it stopped.
int32_t tally_s16_sse2(int32_t* buffer, int32_t i, int32_t count, int64_t& clipped, int64_t& peak, uint64_t& squares)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    const __m128i limit = _mm_set1_epi32(32767), zero = _mm_setzero_si128();
    __m128i over = zero, largest = zero, sum = zero;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)), 12);
        const __m128i b = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 4)), 12);
        for (const __m128i v : {a, b}) {
            const __m128i sign = _mm_srai_epi32(v, 31);
            const __m128i t = _mm_xor_si128(v, sign);
            over = _mm_sub_epi32(over, _mm_cmpgt_epi32(t, limit));
            const __m128i magnitude = _mm_sub_epi32(t, sign);
            const __m128i larger = _mm_cmpgt_epi32(magnitude, largest);
            largest = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, largest));
        }
        const __m128i packed = _mm_packs_epi32(a, b);
        const __m128i square = _mm_madd_epi16(packed, packed);
        sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_unpacklo_epi32(square, zero), _mm_unpackhi_epi32(square, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
    }
    alignas(16) int32_t c[4], p[4];
    alignas(16) uint64_t q[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), over);
    _mm_store_si128(reinterpret_cast<__m128i*>(p), largest);
    _mm_store_si128(reinterpret_cast<__m128i*>(q), sum);
    for (int k = 0; k < 4; ++k) {
        clipped += c[k];
        peak = std::max<int64_t>(peak, p[k]);
    }
    squares += q[0] + q[1];
    return i;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The same in 8 lanes; packing works within 128-bit halves, so the packed values are
// put back in order before they are stored (squares do not mind the order).
__attribute__((target("avx2"))) int32_t tally_s16_avx2(int32_t* buffer, int32_t i, int32_t count,
                                                        int64_t& clipped, int64_t& peak, uint64_t& squares)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    const __m256i limit = _mm256_set1_epi32(32767), zero = _mm256_setzero_si256();
    __m256i over = zero, largest = zero, sum = zero;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i)), 12);
        const __m256i b = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i + 8)), 12);
        for (const __m256i v : {a, b}) {
            const __m256i t = _mm256_xor_si256(v, _mm256_srai_epi32(v, 31));
            over = _mm256_sub_epi32(over, _mm256_cmpgt_epi32(t, limit));
            largest = _mm256_max_epi32(largest, _mm256_abs_epi32(v));
        }
        const __m256i packed = _mm256_packs_epi32(a, b);
        const __m256i square = _mm256_madd_epi16(packed, packed);
        sum = _mm256_add_epi64(sum, _mm256_add_epi64(_mm256_unpacklo_epi32(square, zero), _mm256_unpackhi_epi32(square, zero)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    alignas(32) int32_t c[8], p[8];
    alignas(32) uint64_t q[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), over);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), largest);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), sum);
    for (int k = 0; k < 8; ++k) {
        clipped += c[k];
        peak = std::max<int64_t>(peak, p[k]);
    }
    squares += q[0] + q[1] + q[2] + q[3];
    return i;
}
#endif

}  // namespace

void convert_to_s16(int32_t* buffer, int32_t count, LevelTally& tally)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    int64_t clipped = 0, peak = tally.peak_magnitude;
    int32_t i = 0;
    // The level the synthesis loops were given (ORVASTEL_ISA included), read once a block.
    const Isa isa = synth_kernels().isa;
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= ISA_AVX2)
        i = tally_s16_avx2(buffer, i, count, clipped, peak, tally.sum_squares);
#endif
#if defined(__SSE2__)
    if (isa >= ISA_SSE2)
        i = tally_s16_sse2(buffer, i, count, clipped, peak, tally.sum_squares);
#endif
    for (; i < count; ++i) {
        tally_one<12, 32767>(buffer[i], clipped, peak, tally.sum_squares);
        const int32_t v = std::clamp(buffer[i] >> 12, -32768, 32767);
        out[2 * i] = static_cast<unsigned char>(v);
        out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    tally.samples += count;
    tally.clipped += clipped;
    tally.peak_magnitude = peak;
}

void convert_to_u8(int32_t* buffer, int32_t count, LevelTally& tally)
{
    // Eight-bit output is rare; its figures take the plain loop after the conversion's.
    int64_t clipped = 0, peak = tally.peak_magnitude;
    for (int32_t i = 0; i < count; ++i)
        tally_one<20, 127>(buffer[i], clipped, peak, tally.sum_squares);
    convert_to_u8(buffer, count);
    tally.samples += count;
    tally.clipped += clipped;
    tally.peak_magnitude = peak;
}

void convert_for_encoding(int32_t* buffer, int32_t count, int32_t encoding, LevelTally* tally)
{
    const bool wide = (encoding & ENCODING_16BIT) != 0;
    if (tally != nullptr) {
        if (wide)
            convert_to_s16(buffer, count, *tally);
        else
            convert_to_u8(buffer, count, *tally);
    } else if (wide) {
        convert_to_s16(buffer, count);
    } else {
        convert_to_u8(buffer, count);
    }
}

int write_silence(Engine& engine, const OutputDriver& driver, int64_t frames, bool (*go_on)(void*), void* context)
{
    int32_t block[2 * BLOCK_FRAMES];
    while (frames > 0 && (go_on == nullptr || go_on(context))) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, BLOCK_FRAMES));
        std::memset(block, 0, sizeof block);   // the last write converted it in place
        if (driver.write(engine, block, n) != 0)
            return -1;
        frames -= n;
    }
    return 0;
}
