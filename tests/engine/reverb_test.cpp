#include <gtest/gtest.h>

#include <vector>

#include "engine/reverb.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/capture_driver.h"
#include "tests/support/test_engine.h"

namespace {

class Reverb : public testing::Test {
protected:
    void SetUp() override
    {
        saved_output_ = engine.current_output;
        engine.effects = 1;
        engine.reverb_volume = 40;
        engine.reverb_time = 50;
    }
    void TearDown() override
    {
        engine.effects = 0;
        engine.reverb_volume = 40;
        engine.reverb_time = 50;
        set_current_output(engine, saved_output_);
    }

    // Passes `values` through the stage as one block and returns what reached the driver.
    std::vector<int32_t> run(std::vector<int32_t> values, int32_t channels)
    {
        capture_log() = CaptureLog{};
        write_block(engine, values.data(), static_cast<int32_t>(values.size()) / channels);
        return capture_log().samples;
    }
    OutputDriver* saved_output_ = nullptr;
};

// The first echoes of an impulse of 2^24 sit at the tap delays. Gain 40 × 0.01 / 6 = 0.0667; a tap
// alone gives trunc(coefficient × 2^24 × gain): tap 1, 0.9 × 16777216 = 15099494.4 → 1006632.96
// → 1006632; tap 8, −16777216 → −1118481.07 → −1118481. Where echoes of echoes arrive at the same
// time they join the sum: at 880, tap 5 (0.77 × 2^24 = 12918456.32) with taps 2, 3 and 4 reading
// 68600, −135708 and −62426: 12918456.32 − 62426 − 62425.68 − 62426 = 12731178.64 → 848745.24.
TEST_F(Reverb, MonoTapsTrailTheImpulseByTheirDelays)
{
    use_capture_driver(8000, ENCODING_16BIT | ENCODING_MONO);
    reverb_init(engine);
    std::vector<int32_t> block(4000, 0);
    block[0] = 1 << 24;
    const std::vector<int32_t> out = run(block, 1);
    // Rate 8000, time 50: taps at 84, 172, 308, 400, 880, 1428, 1256 and 1256 + 8000 / 300.
    EXPECT_EQ(out[0], 1 << 24);
    for (int32_t i = 1; i < 84; ++i)
        ASSERT_EQ(out[i], 0) << i;
    const struct {
        int32_t at, value;
    } echoes[] = {{84, 1006632},  {172, -1017817}, {308, 514501},   {400, 1118481},
                  {880, 848745},  {1256, 894790},  {1282, -1118481}, {1428, 506596}};
    for (const auto& e : echoes)
        EXPECT_EQ(out[e.at], e.value) << e.at;
}

TEST_F(Reverb, StereoDoublesTheDelaysAndCrossesChannelsOnOddOnes)
{
    use_capture_driver(8000, ENCODING_16BIT);
    reverb_init(engine);
    std::vector<int32_t> block(8000, 0);
    block[0] = 1 << 24;   // left of frame 0
    const std::vector<int32_t> out = run(block, 2);
    for (int32_t i = 1; i < 168; ++i)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[168], 1006632) << "tap 1 doubled: left";
    EXPECT_EQ(out[345], -1017817) << "tap 2 is 2 * 172 + 1: right";
    EXPECT_EQ(out[616], 514501);
    EXPECT_EQ(out[800], 1118481);
    // Tap 8 reads the impulse, taps 2 and 3 read −117 and 348 from earlier echoes:
    // −16777216 + 0.91 × 117 + 0.46 × 348 = −16776949.45 → × gain −1118463.3 → −1118463.
    EXPECT_EQ(out[2538], -1118463) << "tap 8 = tap 7 doubled + 26";
    EXPECT_EQ(out[2539], 0);
}

TEST_F(Reverb, VolumeZeroPassesTheInputButTheLineStillRuns)
{
    use_capture_driver(8000, ENCODING_16BIT | ENCODING_MONO);
    engine.reverb_volume = 0;
    reverb_init(engine);
    std::vector<int32_t> block(100, 0);
    for (int32_t i = 0; i < 100; ++i)
        block[i] = i * 1000 - 7;
    EXPECT_EQ(run(block, 1), block);
    // The input went into the line: with the volume back up, its echo comes out.
    engine.reverb_volume = 100;
    const std::vector<int32_t> out = run(std::vector<int32_t>(100, 0), 1);
    // Tap 1 reads 84 values back, the input 16 × 1000 − 7 = 15993, and the longer taps still read
    // the cleared line: 0.9 × 15993 = 14393.7, × 100 × 0.01 / 6 = 2398.95 → 2398.
    EXPECT_EQ(out[0], 2398) << "tap 1 reads 84 values back";
}

TEST_F(Reverb, OffPassesTheBufferItself)
{
    use_capture_driver(8000, ENCODING_16BIT);
    engine.effects = 0;
    const std::vector<int32_t> block = {1, 2, 3, 4};
    EXPECT_EQ(run(block, 2), block);
}

TEST_F(Reverb, DelaysOutsideTheRingAreBroughtInside)
{
    // Time 0: every delay would be 0; time 250 at 44100 Hz stereo puts tap 6 past the ring.
    for (const int32_t time : {0, 250}) {
        SCOPED_TRACE(time);
        use_capture_driver(44100, ENCODING_16BIT);
        engine.reverb_time = time;
        reverb_init(engine);
        std::vector<int32_t> block(16384, 1 << 20);
        const std::vector<int32_t> out = run(block, 2);
        ASSERT_EQ(out.size(), block.size());
        if (time == 0) {
            // Taps 1 to 7 read out[0] = 2^20, tap 8 (0 + 44100 / 300 = 147) reads 0:
            // (0.77 − 0.91 + 0.9 + 0.46 + 0.55 + 0.8 + 1) × 2^20 = 3743416.32, × 0.4 / 6
            // = 249561.09 → 249561, + 2^20 = 1298137.
            EXPECT_EQ(out[1], 1298137) << "delays of 1 feed the next value at once";
        }
    }
    // A changed time places the taps again at the next block.
    use_capture_driver(8000, ENCODING_16BIT | ENCODING_MONO);
    engine.reverb_time = 50;
    reverb_init(engine);
    engine.reverb_time = 10;
    std::vector<int32_t> block(200, 0);
    block[0] = 1 << 24;
    const std::vector<int32_t> out = run(block, 1);
    // Time 10: tap 1 = trunc(80000 * 0.00021) = 16.
    EXPECT_EQ(out[15], 0);
    EXPECT_EQ(out[16], 1006632);
}

}  // namespace
