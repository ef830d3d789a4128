/*
 * Checks the conversions that turn 32-bit mix samples into signed 16-bit or unsigned 8-bit output
 * inside the same buffer. Each test keeps or recomputes the mix, converts copies and compares the
 * packed bytes with a one-sample model: shift right by 12 or 20, clamp, and for 8 bits flip the
 * top bit. Hand-picked edges come first, then a whole block, then short lengths. The last test
 * also compares the running tally and repeats everything at each instruction level the processor
 * has.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "output/drivers.h"
#include "synth/kernels.h"

struct ConvertCase {
    int32_t mix;
    int16_t s16;
    uint8_t u8;
};
class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, BothWidths)
{
    const auto [mix, s16, u8] = GetParam();
    int32_t a = mix, b = mix;
    convert_to_s16(&a, 1);
    convert_to_u8(&b, 1);
    // Output is packed at the front of the buffer, so a single sample occupies the first two bytes
    // of its own 32-bit input. Copying them out avoids reading an int32_t through an int16_t
    // pointer.
    int16_t got16;
    std::memcpy(&got16, &a, 2);
    EXPECT_EQ(got16, s16);
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(&b), u8);
}

// The right shift rounds towards minus infinity: 4095 >> 12 is 0, but -1 >> 12 is -1 and -4097 >>
// 12 is -2. For 8 bits, -1 >> 20 is -1, and flipping the top bit gives 127. At 1 << 27 the shifts
// give 32768 and 128, one past each upper limit.
const ConvertCase convert_cases[] = {
    {0, 0, 128},
    {(1 << 27) - 1, 32767, 255},
    {1 << 27, 32767, 255},
    {INT32_MAX, 32767, 255},
    {-(1 << 27), -32768, 0},
    {INT32_MIN, -32768, 0},
    {4095, 0, 128},
    {-1, -1, 127},
    {-4096, -1, 127},
    {-4097, -2, 127},
    {1048575, 255, 128},
    {1048576, 256, 129},
};
INSTANTIATE_TEST_SUITE_P(Edges, Convert, testing::ValuesIn(convert_cases));

// In place and front to back: every output lands at its own index although the
// outputs overlap inputs not yet read.
TEST(ConvertBlock, WholeStereoBlockInPlace)
{
    constexpr int32_t count = 16384;   // 8192 stereo frames
    std::vector<int32_t> s16(count), u8(count);
    // The ramp runs from -2^26 to just under 2^26, so nothing saturates. Neighbours differ by 2
    // after the 16-bit shift, so a sample written to the wrong index shows up.
    for (int32_t i = 0; i < count; ++i)
        s16[i] = u8[i] = (i - count / 2) * 8192;
    convert_to_s16(s16.data(), count);
    convert_to_u8(u8.data(), count);
    const auto* bytes16 = reinterpret_cast<const unsigned char*>(s16.data());
    const auto* bytes8 = reinterpret_cast<const unsigned char*>(u8.data());
    for (int32_t i = 0; i < count; ++i) {
        const int32_t mix = (i - count / 2) * 8192;
        const int16_t want16 = static_cast<int16_t>(std::clamp(mix >> 12, -32768, 32767));
        const auto got16 = static_cast<int16_t>(bytes16[2 * i] | bytes16[2 * i + 1] << 8);
        ASSERT_EQ(got16, want16) << "sample " << i;
        ASSERT_EQ(bytes8[i], static_cast<uint8_t>(std::clamp(mix >> 20, -128, 127) ^ 0x80)) << "sample " << i;
    }
}

// Every length up to a few vector steps, so that each tail length meets the vector
// loop's end; the values reach both saturation limits.
TEST(ConvertBlock, EveryLengthGivesTheClampOfEachSample)
{
    // A fixed seed and wrapping unsigned arithmetic repeat the same samples on every run.
    uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>(state);
    };
    for (int32_t count = 0; count <= 67; ++count) {
        SCOPED_TRACE(count);
        std::vector<int32_t> mix(static_cast<size_t>(count));
        for (int32_t& v : mix)
            v = next() >> (next() & 7);   // mostly out of range, some inside
        // Conversion overwrites its input, so each width gets a copy and mix stays intact for the
        // expected values.
        std::vector<int32_t> s16 = mix, u8 = mix;
        convert_to_s16(s16.data(), count);
        convert_to_u8(u8.data(), count);
        const auto* bytes16 = reinterpret_cast<const unsigned char*>(s16.data());
        const auto* bytes8 = reinterpret_cast<const unsigned char*>(u8.data());
        for (int32_t i = 0; i < count; ++i) {
            const auto got16 = static_cast<int16_t>(bytes16[2 * i] | bytes16[2 * i + 1] << 8);
            ASSERT_EQ(got16, std::clamp(mix[i] >> 12, -32768, 32767)) << i;
            ASSERT_EQ(bytes8[i], static_cast<uint8_t>(std::clamp(mix[i] >> 20, -128, 127) ^ 0x80)) << i;
        }
    }
}

// The tallying conversions give the plain conversions' bytes and the figures of the
// mix worked out one sample at a time, across every tail length.
TEST(ConvertBlock, TallyingConversionsCountWhatTheySaw)
{
    uint32_t state = 777;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>(state);
    };
    // use_isa changes a setting that outlives this test, so the level to return to is kept. The
    // loop only uses EXPECT, which lets a mismatch still reach the restoring call at the end.
    const Isa best = best_isa();
    for (const Isa level : {ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512}) {
    if (!use_isa(level))
        continue;   // the processor lacks it
    SCOPED_TRACE(isa_name(level));
    for (const bool sixteen : {true, false}) {
        for (int32_t count = 0; count <= 40; ++count) {
            SCOPED_TRACE(count);
            std::vector<int32_t> mix(static_cast<size_t>(count));
            for (int32_t& v : mix)
                v = next() >> (4 + (next() & 3));   // some far past full scale
            // One sample lies far past each limit: at 16 bits they shift to -524288 and 524287, so
            // both must be counted as clipped.
            if (count > 2) {
                mix[0] = INT32_MIN;
                mix[1] = INT32_MAX;
            }
            std::vector<int32_t> plain = mix, tallied = mix;
            // Nonzero starting figures show that a conversion adds to the tally instead of
            // replacing it, and that a count of zero leaves it alone.
            LevelTally tally{.samples = 5, .clipped = 1, .peak_magnitude = 3, .sum_squares = 9};
            if (sixteen) {
                convert_to_s16(plain.data(), count);
                convert_to_s16(tallied.data(), count, tally);
            } else {
                convert_to_u8(plain.data(), count);
                convert_to_u8(tallied.data(), count, tally);
            }
            // An empty vector may return a null data pointer, which memcmp must not receive even
            // for zero bytes.
            const size_t bytes = static_cast<size_t>(count) * (sixteen ? 2 : 1);
            EXPECT_TRUE(bytes == 0 || std::memcmp(plain.data(), tallied.data(), bytes) == 0);

            const int32_t shift = sixteen ? 12 : 20, limit = sixteen ? 32767 : 127;
            LevelTally want{.samples = 5 + count, .clipped = 1, .peak_magnitude = 3, .sum_squares = 9};
            // Clipping and peak are taken before the clamp, the sum of squares after it. INT32_MIN
            // at 16 bits gives a peak of 524288 but adds only 32768 squared.
            for (const int32_t m : mix) {
                const int64_t v = m >> shift;
                want.clipped += v > limit || v < -limit - 1;
                want.peak_magnitude = std::max(want.peak_magnitude, v < 0 ? -v : v);
                const int64_t c = std::clamp<int64_t>(v, -limit - 1, limit);
                want.sum_squares += static_cast<uint64_t>(c * c);
            }
            EXPECT_EQ(tally.samples, want.samples);
            EXPECT_EQ(tally.clipped, want.clipped);
            EXPECT_EQ(tally.peak_magnitude, want.peak_magnitude);
            EXPECT_EQ(tally.sum_squares, want.sum_squares);
        }
    }
    }
    use_isa(best);
}
