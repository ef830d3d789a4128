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
