#include "output/drivers.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

OutputDriver* output_drivers[] = {&wave_out_driver, &wav_file_driver, nullptr};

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
// Per lane: the counts of samples past the limits, the largest magnitude, and the sum
// of squares of the saturated values in two 64-bit halves.
struct LaneTally {
    __m128i clipped = _mm_setzero_si128();   // 32-bit counts: a block is far below 2^31
    __m128i peak = _mm_setzero_si128();
    __m128i squares = _mm_setzero_si128();

    void add(__m128i shifted, __m128i high, __m128i low)
    {
        clipped = _mm_sub_epi32(clipped, _mm_or_si128(_mm_cmpgt_epi32(shifted, high), _mm_cmplt_epi32(shifted, low)));
        const __m128i sign = _mm_srai_epi32(shifted, 31);
        const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(shifted, sign), sign);   // at most 2^19
        const __m128i larger = _mm_cmpgt_epi32(magnitude, peak);
        peak = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, peak));
    }
    // Four saturated 16-bit values in 32-bit lanes: squares below 2^30 each.
    void add_squares(__m128i saturated)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i square = _mm_madd_epi16(saturated, saturated);   // the high halves are 0
        squares = _mm_add_epi64(squares, _mm_unpacklo_epi32(square, zero));
        squares = _mm_add_epi64(squares, _mm_unpackhi_epi32(square, zero));
    }
    void finish(LevelTally& tally, int64_t& clipped_out, int64_t& peak_out) const
    {
        alignas(16) int32_t c[4], p[4];
        alignas(16) uint64_t q[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), clipped);
        _mm_store_si128(reinterpret_cast<__m128i*>(p), peak);
        _mm_store_si128(reinterpret_cast<__m128i*>(q), squares);
        for (int k = 0; k < 4; ++k) {
            clipped_out += c[k];
            peak_out = std::max<int64_t>(peak_out, p[k]);
        }
        tally.sum_squares += q[0] + q[1];
    }
};

// Four 32-bit lanes of saturated values (-LIMIT - 1..LIMIT) as 16-bit values in
// 32-bit lanes, so that madd squares each alone.
inline __m128i low_halves(__m128i v) { return _mm_and_si128(v, _mm_set1_epi32(0xFFFF)); }
#endif

}  // namespace

void convert_to_s16(int32_t* buffer, int32_t count, LevelTally& tally)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    int64_t clipped = 0, peak = tally.peak_magnitude;
    int32_t i = 0;
#if defined(__SSE2__)
    LaneTally lanes;
    const __m128i high = _mm_set1_epi32(32767), low = _mm_set1_epi32(-32768);
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i)), 12);
        const __m128i b = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 4)), 12);
        lanes.add(a, high, low);
        lanes.add(b, high, low);
        const __m128i packed = _mm_packs_epi32(a, b);
        // Unpacked against zero, each saturated value stands alone in a 32-bit lane.
        lanes.add_squares(_mm_unpacklo_epi16(packed, _mm_setzero_si128()));
        lanes.add_squares(_mm_unpackhi_epi16(packed, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
    }
    lanes.finish(tally, clipped, peak);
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
