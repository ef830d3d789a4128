/*
 * Checks the synth's lookup tables, then the functions that turn an index or a pitch amount into a
 * value. Doubles are compared for exact equality, so a change in the last bit fails a test. The
 * fixtures for the sine and volume tests call build_tables before each test, while one test has
 * several threads ask for the sine table without that call. The expected results of lookup_sine
 * and pitch_ratio are table entries, negated entries or products of two, so a wrong entry can show
 * up in both places.
 */
#include "synth/tables.h"

#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Tables : public testing::Test {
protected:
    void SetUp() override { build_tables(); }
};

TEST_F(Tables, SineTableTellingValues)
{
    EXPECT_EQ(sine_table()[0], 0.0);
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign of the zero needs a check of its own.
    EXPECT_FALSE(std::signbit(sine_table()[0]));
    EXPECT_EQ(sine_table()[1], 0.006135884649154469);
    // Not 0.7071067811865476: the constant is slightly below pi.
    EXPECT_EQ(sine_table()[128], 0.7071067811865469);
    EXPECT_EQ(sine_table()[255], 0.9999811752826011);
    // Index 256 is the peak of the quarter wave and must be a valid entry, not one past the end.
    EXPECT_EQ(sine_table()[256], 1.0);
}

TEST_F(Tables, VolumeCurveIsTheFullReferenceCurve)
{
    const uint8_t expected[128] = {
        0,   18,  28,  36,  42,  46,  50,  54,  57,  60,  62,  65,  67,  69,  70,  72,  74,  75,  77,
        78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  89,  90,  91,  92,  93,  93,  94,  95,
        95,  96,  97,  97,  98,  99,  99,  100, 100, 101, 101, 102, 102, 103, 103, 104, 104, 105, 105,
        106, 106, 107, 107, 108, 108, 108, 109, 109, 110, 110, 110, 111, 111, 111, 112, 112, 113, 113,
        113, 114, 114, 114, 115, 115, 115, 115, 116, 116, 116, 117, 117, 117, 118, 118, 118, 118, 119,
        119, 119, 120, 120, 120, 120, 121, 121, 121, 121, 122, 122, 122, 122, 123, 123, 123, 123, 123,
        124, 124, 124, 124, 125, 125, 125, 125, 125, 126, 126, 126, 126, 127};
    for (int i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(volume_curve()[i], expected[i]);
    }
}

// Engines on several threads may ask first at once: each gets the one table, whole.
TEST(ComputedTables, OneCopyWhicheverThreadAsksFirst)
{
    std::array<const double*, 4> seen{};
    std::array<double, 4> last{};
    {
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, and the joins come before the slots are read, so
        // no lock is needed. The index is captured by value because the loop goes on changing it.
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                seen[i] = sine_table().data();
                last[i] = sine_table()[256];
            });
        for (std::thread& t : threads)
            t.join();
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], sine_table().data());
        EXPECT_EQ(last[i], 1.0);
    }
    // Building again after first use must leave the table where it is, so pointers taken earlier
    // stay good.
    build_tables();
    EXPECT_EQ(sine_table().data(), seen[0]);
}

TEST(ConstantTables, TellingValues)
{
    EXPECT_EQ(note_frequency[0], 8176);
    EXPECT_EQ(note_frequency[1], 8662);
    EXPECT_EQ(note_frequency[60], 261626);
    EXPECT_EQ(note_frequency[69], 440000);
    EXPECT_EQ(note_frequency[127], 12543854);

    EXPECT_EQ(semitone_ratio[0], 1.0);
    EXPECT_EQ(semitone_ratio[1], 1.0594630943592953);
    EXPECT_EQ(semitone_ratio[8], 1.5874010519681994);
    EXPECT_EQ(semitone_ratio[12], 2.0);
    EXPECT_EQ(semitone_ratio[127], 1534.2664467217226);

    EXPECT_EQ(fine_ratio[0], 1.0);
    EXPECT_EQ(fine_ratio[1], 1.0002256593050698);
    EXPECT_EQ(fine_ratio[255], 1.0592240705916123);
}

// Every entry follows its rule; a different maths library shows up here.
TEST(ConstantTables, EveryEntryFollowsItsRule)
{
    for (int n = 0; n < 128; ++n) {
        SCOPED_TRACE(n);
        // Twelve notes make an octave around 440000 at note 69, and the result is rounded to
        // nearest: note 60 gives 261625.57, stored as 261626.
        EXPECT_EQ(note_frequency[n], std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
        EXPECT_EQ(semitone_ratio[n], std::pow(2.0, n / 12.0));
    }
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // 3072 is 12 x 256, so 256 fine steps make one semitone. Entry 256 would equal
        // semitone_ratio[1], which is why the table ends at 255.
        EXPECT_EQ(fine_ratio[i], std::pow(2.0, i / 3072.0));
    }
}

struct SineCase {
    int32_t index;
    double value;
    bool negative;
};
class LookupSine : public testing::TestWithParam<SineCase> {
protected:
    void SetUp() override { build_tables(); }
};

TEST_P(LookupSine, Quarters)
{
    const auto [index, value, negative] = GetParam();
    const double got = lookup_sine(index);
    EXPECT_EQ(got, value);
    // The value check alone would accept 0.0 for the -0.0 expected at index 512.
    EXPECT_EQ(std::signbit(got), negative);
}
// A full turn is 1024 indices. The second quarter mirrors the first, so 257 gives entry 512 - 257
// = 255. The second half negates the first, so 640 gives minus entry 128. Negative indices wrap:
// -256 matches 768.
const SineCase sine_cases[] = {
    {0, 0.0, false},    {256, 1.0, false},  {512, -0.0, true},
    {768, -1.0, true},  {1024, 0.0, false}, {1280, 1.0, false},
    {255, 0.9999811752826011, false},       {257, 0.9999811752826011, false},
    {128, 0.7071067811865469, false},       {640, -0.7071067811865469, true},
    {896, -0.7071067811865469, true},       {-256, -1.0, true},
};
INSTANTIATE_TEST_SUITE_P(Indices, LookupSine, testing::ValuesIn(sine_cases));

struct PitchCase {
    int32_t amount;
    double ratio;
};
class PitchRatio : public testing::TestWithParam<PitchCase> {};

TEST_P(PitchRatio, Value)
{
    EXPECT_EQ(pitch_ratio(GetParam().amount), GetParam().ratio);
}
const double top_ratio = 1534.2664467217226 * 1.0592240705916123;
// One semitone is 8192 and one fine step is 32, with any remainder dropped, so 31 still gives 1.0.
// The top amount 1048575 is 127 x 8192 + 8191, which selects semitone 127 and fine step 8191 / 32
// = 255.
const PitchCase pitch_cases[] = {
    {0, 1.0},
    {31, 1.0},
    {32, 1.0002256593050698},
    {8192, 1.0594630943592953},
    {98304, 2.0},
    {8192 + 32, 1.0594630943592953 * 1.0002256593050698},
    {1048575, top_ratio},
    // Outside the tables: clamped to the last entry, negatives count as 0.
    {1048576, top_ratio},
    {INT32_MAX, top_ratio},
    {-1, 1.0},
    {-98304, 1.0},
    {INT32_MIN, 1.0},
};
INSTANTIATE_TEST_SUITE_P(Amounts, PitchRatio, testing::ValuesIn(pitch_cases));

}  // namespace
