#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "synth/resampler.h"
#include "synth/tables.h"
#include "tests/support/sample_fixture.h"

namespace {

std::vector<int16_t> ramp(int32_t n, int16_t step = 100)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(i * step);
    return v;
}

std::vector<int16_t> take(Voice& v, int32_t count, int32_t* got = nullptr)
{
    int32_t n = count;
    const int16_t* out = resample_block(v, n);
    if (got != nullptr)
        *got = n;
    return std::vector<int16_t>(out, out + n);
}

TEST(Resampler, WholeStepsReproduceTheDataInEveryLoopKind)
{
    const std::vector<int16_t> data = {5, -7, 32767, -32768, 0, 1234, -1, 99};
    for (const uint8_t modes : {uint8_t{0}, MODE_LOOPING, uint8_t(MODE_LOOPING | MODE_PINGPONG)}) {
        SCOPED_TRACE(int(modes));
        TestSample s(data, modes, 2, 8);
        Voice v = voice_for(s);
        EXPECT_EQ(take(v, 7), std::vector<int16_t>(data.begin(), data.begin() + 7));
    }
}

TEST(Resampler, InterpolationRoundsTowardMinusInfinity)
{
    TestSample s({0, 1000, -1, 0});
    Voice v = voice_for(s, 8192);
    EXPECT_EQ(take(v, 6), (std::vector<int16_t>{0, 500, 1000, 499, -1, -1}));
}

TEST(Resampler, LandingExactlyOnTheEndFreesAndDropsThatSample)
{
    TestSample s(ramp(10));
    Voice v = voice_for(s);
    int32_t got = 0;
    const std::vector<int16_t> out = take(v, 20, &got);
    EXPECT_EQ(got, 9);
    EXPECT_EQ(out, std::vector<int16_t>(s.data.begin(), s.data.begin() + 9));
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(v.sample_offset, 10 << 14);

    // One step short of the end the voice lives on.
    TestSample t(ramp(10));
    Voice w = voice_for(t);
    EXPECT_EQ(take(w, 9).size(), 9u);
    EXPECT_EQ(w.status, VOICE_ON);
}

TEST(Resampler, PingpongTurnsExactlyOnTheLoopPoints)
{
    TestSample s(ramp(10), MODE_LOOPING | MODE_PINGPONG, 2, 6);
    Voice v = voice_for(s);
    EXPECT_EQ(take(v, 12), (std::vector<int16_t>{0, 100, 200, 300, 400, 500, 600, 500, 400, 300, 200, 300}));
    EXPECT_GT(v.sample_increment, 0);
    // The direction carries over into the next block.
    EXPECT_EQ(take(v, 4), (std::vector<int16_t>{400, 500, 600, 500}));
    EXPECT_LT(v.sample_increment, 0);
}

TEST(Resampler, AReleasedPingpongVoiceRunsForwardToTheEnd)
{
    TestSample s(ramp(10), MODE_LOOPING | MODE_PINGPONG, 2, 6);
    Voice v = voice_for(s, -16384);
    v.sample_offset = 5 << 14;
    v.status = VOICE_RELEASED;
    int32_t got = 0;
    EXPECT_EQ(take(v, 10, &got), (std::vector<int16_t>{500, 600, 700, 800}));
    EXPECT_EQ(got, 4);
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(v.sample_increment, 16384);

    // With an envelope the loop keeps playing after the key is let go.
    TestSample e(ramp(10), MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE, 2, 6);
    Voice w = voice_for(e, -16384);
    w.sample_offset = 5 << 14;
    w.status = VOICE_RELEASED;
    EXPECT_EQ(take(w, 6), (std::vector<int16_t>{500, 400, 300, 200, 300, 400}));
}

TEST(Resampler, ForwardLoopsWrapEvenWhenTheStepIsLongerThanTheLoop)
{
    TestSample s(ramp(10), MODE_LOOPING, 2, 5);
    Voice v = voice_for(s);
    EXPECT_EQ(take(v, 9), (std::vector<int16_t>{0, 100, 200, 300, 400, 200, 300, 400, 200}));

    // A step of 7 samples over a loop of 3 needs more than one wrap.
    TestSample t(ramp(10), MODE_LOOPING, 2, 5);
    Voice w = voice_for(t, 7 << 14);
    EXPECT_EQ(take(w, 4), (std::vector<int16_t>{0, 400, 200, 300}));
    EXPECT_GE(w.sample_offset, 2 << 14);
    EXPECT_LT(w.sample_offset, 5 << 14);
}

TEST(Resampler, EmptyLoopsAreNotPlayed)
{
    TestSample s(ramp(4), MODE_LOOPING, 3, 3);
    Voice v = voice_for(s);
    int32_t got = 0;
    take(v, 10, &got);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(v.status, VOICE_FREE);
}

TEST(Resampler, DamagedLoopPointsReadOnlyInsideTheData)
{
    // Loop points far outside the data: reads past the end give the last value, before
    // the start the first (the sanitizer build checks that nothing else is touched).
    TestSample s(ramp(4), MODE_LOOPING, 1000000, 2000000);
    Voice v = voice_for(s, 100000 << 14);
    EXPECT_EQ(take(v, 4), (std::vector<int16_t>{0, 300, 300, 300}));

    TestSample p(ramp(4), MODE_LOOPING | MODE_PINGPONG, -50, 100);
    Voice w = voice_for(p, 60 << 14);
    for (int16_t value : take(w, 64))
        ASSERT_TRUE(value == 0 || value == 300 || (value > 0 && value < 300)) << value;

    TestSample empty({});
    Voice x = voice_for(empty);
    int32_t got = 0;
    take(x, 3, &got);
    EXPECT_EQ(got, 0);
}

TEST(Resampler, PreparedDataAreReturnedInPlace)
{
    TestSample s(ramp(10), 0, 0, 0, 0);
    Voice v = voice_for(s, 12345);
    v.vibrato_period = 3;   // ignored on this path
    int32_t n = 4;
    EXPECT_EQ(resample_block(v, n), s.data.data());
    EXPECT_EQ(n, 4);
    EXPECT_EQ(v.sample_offset, 4 << 14);
    n = 6;
    EXPECT_EQ(resample_block(v, n), s.data.data() + 4);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(v.sample_offset, 4 << 14);
}

TEST(Resampler, VibratoRecomputesOnTheFirstSampleThenEveryPeriodPlusOne)
{
    TestSample s(ramp(40), MODE_LOOPING, 0, 40);
    Voice v = voice_for(s, 0);
    v.vibrato_period = 2;
    v.frequency = 16384;
    v.increment_ratio = 1.0;   // the recomputed increment is 16384 while the depth is 0
    v.vibrato_phase_increment = 100;
    v.vibrato_depth_scale = 1.0;
    EXPECT_EQ(take(v, 4), (std::vector<int16_t>{0, 100, 200, 300}));
    EXPECT_EQ(v.vibrato_countdown, 2);
    EXPECT_EQ(v.vibrato_phase, 200);
    EXPECT_EQ(v.sample_increment, 16384);
    // Across the block boundary the count goes on: 2, 1, then a recomputation.
    take(v, 3);
    EXPECT_EQ(v.vibrato_phase, 300);
    EXPECT_EQ(v.vibrato_countdown, 2);
}

TEST(Resampler, VibratoInAPingpongLoopKeepsTheDirection)
{
    TestSample s(ramp(10), MODE_LOOPING | MODE_PINGPONG, 2, 6);
    Voice v = voice_for(s, -16384);
    v.sample_offset = 4 << 14;
    v.vibrato_period = 1;
    v.frequency = 16384;
    v.increment_ratio = 1.0;
    v.vibrato_depth_scale = 1.0;
    EXPECT_EQ(take(v, 3), (std::vector<int16_t>{400, 300, 200}));
    EXPECT_GT(v.sample_increment, 0);   // turned at the loop start
}

TEST(AdvanceVibrato, BendsTheBaseIncrementBySineTimesDepth)
{
    build_tables();
    TestSample s(ramp(4));
    Voice v = voice_for(s);
    v.frequency = 440000;
    v.increment_ratio = 0.05;   // base 22000
    v.vibrato_depth_scale = 1.0;
    v.vibrato_depth = 8192 << 7;      // one semitone at the sine's peak
    v.vibrato_phase = 0x40000 - 1;    // the step wraps the phase to a quarter period
    v.vibrato_phase_increment = 0x10001;
    // Depth (8192 << 7) >> 7 = 8192, sine 1.0: B = 8192, one semitone, ratio 2^(1/12) =
    // 1.0594630943592953; base 440000 × 0.05 = 22000: 23308.19 → 23308.
    EXPECT_EQ(advance_vibrato(v), 23308);
    EXPECT_EQ(v.vibrato_phase, 0x10000);
    v.vibrato_phase = 0x30000 - 0x10001;   // three quarters: the sine is -1, a division
    // B = −8192: 22000 / 1.0594630943592953 = 20765.23 → 20765.
    EXPECT_EQ(advance_vibrato(v), 20765);
    // The sweep adds depth before it is used.
    v.vibrato_depth = 0;
    v.vibrato_sweep_count = 2;
    v.vibrato_sweep_increment = 8192 << 7;
    v.vibrato_phase = 0;
    v.vibrato_phase_increment = 0x10000;
    EXPECT_EQ(advance_vibrato(v), 23308);
    EXPECT_EQ(v.vibrato_sweep_count, 1);
}

}  // namespace
