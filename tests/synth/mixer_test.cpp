/*
 * Exercises mixing one voice into a block of 32-bit sums, with hand-built samples and voices in
 * place of a song. The tests run through four linked stages: the envelope moves a level at each
 * control point, the tremolo gives a factor, both are multiplied with the volumes into integer
 * amplitudes, and the mixer multiplies those by the sample values. A voice whose envelope ends is
 * marked dying, and the next mixed block fades it out and frees it. The global engine is shared by
 * the tests, so the fixture sets its output and control spacing before each one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/voices.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "synth/mixer.h"
#include "synth/tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/sample_fixture.h"
#include "tests/support/test_engine.h"

namespace {

// The spacing of 4 samples per control point is short enough for blocks of 10 or 12 frames to
// cross several points.
class Mixer : public testing::Test {
protected:
    void SetUp() override
    {
        build_tables();
        // Has to be read before the capture driver is installed, since TearDown puts this pointer
        // back.
        saved_output_ = engine.current_output;
        use_capture_driver(44100, ENCODING_16BIT);
        engine.samples_per_control = 4;
    }
    void TearDown() override { set_current_output(engine, saved_output_); }

    // Mixes `frames` frames of the voice into a fresh zeroed buffer and returns it.
    std::vector<int32_t> mix(Voice& v, int32_t frames)
    {
        // Two values per frame fit a stereo block. A mono block fills only the first half and
        // leaves the rest at zero, which the mono check relies on.
        std::vector<int32_t> out(static_cast<size_t>(2 * frames), 0);
        add_voice_to_mix(engine, out.data(), v, frames);
        return out;
    }
    OutputDriver* saved_output_ = nullptr;
};

TEST_F(Mixer, AnIdleVoiceKeepsItsAmplitudeAndItsCountdown)
{
    // Looping but without an envelope, and the voice has no tremolo set up, so there is nothing to
    // update at control points. Five frames would run past the countdown of 3 if it were counted.
    // The sample value 10 gives 10 × 100 = 1000 on the left and 10 × 7 = 70 on the right.
    TestSample s(std::vector<int16_t>(20, 10), MODE_LOOPING, 0, 20);
    Voice v = voice_for(s);
    v.pan_mode = PAN_BOTH;
    v.left_amp = 100;
    v.right_amp = 7;
    v.control_countdown = 3;
    const std::vector<int32_t> out = mix(v, 5);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out[2 * i], 1000);
        EXPECT_EQ(out[2 * i + 1], 70);
    }
    EXPECT_EQ(v.control_countdown, 3);
}

TEST_F(Mixer, PanModesPickTheSidesAndMonoUsesTheLeftAmplitudeOnly)
{
    const struct {
        int32_t pan_mode;
        int32_t left, right;
    } cases[] = {{PAN_LEFT, 100, 0}, {PAN_RIGHT, 0, 100}, {PAN_CENTRE, 100, 100}, {PAN_BOTH, 100, 30}};
    // The unequal amplitudes show which one is used: right_amp (30) appears only under PAN_BOTH,
    // while PAN_RIGHT and PAN_CENTRE put left_amp (100) on the right side.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pan_mode);
        TestSample s(std::vector<int16_t>(8, 1));
        Voice v = voice_for(s);
        v.pan_mode = c.pan_mode;
        v.left_amp = 100;
        v.right_amp = 30;
        const std::vector<int32_t> out = mix(v, 2);
        EXPECT_EQ(out[2], c.left);
        EXPECT_EQ(out[3], c.right);
    }
    // Even with PAN_BOTH, right_amp is ignored in mono. out[0] and out[1] are now frames 0 and 1,
    // not the two sides of one frame.
    use_capture_driver(44100, ENCODING_16BIT | ENCODING_MONO);
    TestSample s(std::vector<int16_t>(8, 1));
    Voice v = voice_for(s);
    v.pan_mode = PAN_BOTH;
    v.left_amp = 100;
    v.right_amp = 30;
    const std::vector<int32_t> out = mix(v, 2);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[2], 0) << "a mono block holds one value per frame";
}

// A voice whose envelope rises by 1 level unit per control point, so its amplitude
// shows where the control points fell.
struct RisingVoice {
    // All sample values are 1, so each mixed value equals the amplitude itself. The sample must
    // stay declared before the voice, because members are initialised in declaration order and the
    // voice is built from it.
    TestSample s{std::vector<int16_t>(64, 1), MODE_LOOPING | MODE_ENVELOPE, 0, 64};
    Voice v = voice_for(s);
    RisingVoice()
    {
        for (int32_t k = 0; k < 6; ++k) {
            // An eighth of the target level, so the rise lasts far longer than the few control
            // points the test crosses.
            s.sample.envelope_rate[k] = 1015808 / 8;
            s.sample.envelope_offset[k] = 1015808;
        }
        v.pan_mode = PAN_CENTRE;
        v.left_volume = 1.0;
        // The stage must be loaded first, as it sets the increment and target that later steps
        // use. The amplitude computed next, still 0, covers the frames before the first control
        // point.
        envelope_next_stage(v);
        compute_amplitude(v);
    }
};

TEST_F(Mixer, ControlPointsFallEverySamplesPerControlAcrossBlocks)
{
    RisingVoice r;
    r.v.control_countdown = 3;
    std::vector<int32_t> out = mix(r.v, 10);
    // Amplitudes step up after frames 3 and 7; 4 - (10 - 3 - 4) = 1 frame is left. Levels
    // 126976 and 253952, × 9.84438004032258e-07 = 0.125 and 0.25, × volume 1.0 × 2048 = 256
    // and 512, on sample values of 1.
    const int32_t a0 = 0, a1 = 256, a2 = 512;
    const int32_t expected[10] = {a0, a0, a0, a1, a1, a1, a1, a2, a2, a2};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[2 * i], expected[i]) << i;
    EXPECT_EQ(r.v.control_countdown, 1);
    EXPECT_EQ(r.v.control_update_count, 2);

    // A countdown equal to the frames left mixes them all; the next block starts
    // with a control point.
    RisingVoice q;
    q.v.control_countdown = 5;
    out = mix(q.v, 5);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(q.v.control_countdown, 0);
    out = mix(q.v, 1);
    EXPECT_EQ(out[0], 256);
    // The control point reloads the countdown to 4 and the single frame mixed takes 1 off.
    EXPECT_EQ(q.v.control_countdown, 3);
}

TEST_F(Mixer, EnvelopeStagesAtTheirTargetAreSkippedAndOvershootsClamp)
{
    TestSample s(std::vector<int16_t>(4, 0), MODE_ENVELOPE);
    // Rates carry no sign: the increment's direction comes from comparing the target with the
    // current level, so rate 8 becomes −8 on the way from 1000 down to 400.
    const int32_t rates[6] = {5, 6, 25, 8, 9, 10}, offsets[6] = {0, 0, 1000, 400, 16, 16};
    for (int32_t k = 0; k < 6; ++k) {
        s.sample.envelope_rate[k] = rates[k];
        s.sample.envelope_offset[k] = offsets[k];
    }
    Voice v = voice_for(s);
    EXPECT_EQ(envelope_next_stage(v), 0);
    // envelope_stage holds the index of the stage to load next, so 3 means that stage 2 is
    // running.
    EXPECT_EQ(v.envelope_stage, 3) << "stages 0 and 1 start at their own target";
    EXPECT_EQ(v.envelope_increment, 25);
    EXPECT_EQ(v.envelope_target, 1000);

    v.envelope_volume = 990;   // 990 + 25 passes 1000: clamped, and stage 3 loads at once
    EXPECT_EQ(envelope_step(v), 0);
    EXPECT_EQ(v.envelope_volume, 1000);
    EXPECT_EQ(v.envelope_target, 400);
    EXPECT_EQ(v.envelope_increment, -8);

    v.envelope_volume = 408;   // lands exactly: the next stage waits for the next point
    EXPECT_EQ(envelope_step(v), 0);
    EXPECT_EQ(v.envelope_volume, 400);
    EXPECT_EQ(v.envelope_stage, 4);
    EXPECT_EQ(envelope_step(v), 0);
    EXPECT_EQ(v.envelope_stage, 5);
    EXPECT_EQ(v.envelope_increment, -9);

    // 17 − 9 = 8 falls below 16. Stage 5 has the same target of 16, so it is skipped like stages 0
    // and 1, and no stage is left.
    v.envelope_volume = 17;   // passing stage 4 ends the envelope
    EXPECT_EQ(envelope_step(v), 1);
    EXPECT_EQ(v.status, VOICE_DYING);
}

TEST_F(Mixer, SustainHoldsUntilReleaseAndAnEarlyReleaseJumpsToStageThree)
{
    // Without MODE_SUSTAIN the envelope runs on into stage 3 with no release, as the previous test
    // shows.
    TestSample s(std::vector<int16_t>(4, 0), MODE_ENVELOPE | MODE_SUSTAIN);
    const int32_t rates[6] = {500, 500, 500, 100, 100, 100}, offsets[6] = {1000, 800, 600, 50, 16, 16};
    for (int32_t k = 0; k < 6; ++k) {
        s.sample.envelope_rate[k] = rates[k];
        s.sample.envelope_offset[k] = offsets[k];
    }
    Voice v = voice_for(s);
    envelope_next_stage(v);
    // More steps than stages 0 to 2 need, so the later ones show that the level stays at 600.
    for (int32_t i = 0; i < 20; ++i)
        ASSERT_EQ(envelope_step(v), 0);
    EXPECT_EQ(v.envelope_volume, 600);
    EXPECT_EQ(v.envelope_increment, 0);
    EXPECT_EQ(v.envelope_stage, 3);
    release_voice(v);
    EXPECT_EQ(v.envelope_target, 50);
    EXPECT_EQ(v.envelope_increment, -100);

    Voice w = voice_for(s);
    envelope_next_stage(w);
    envelope_step(w);   // 500 into stage 0
    // Released at 500 while still rising: stages 1 and 2 are dropped, and the level falls from
    // where it stands, with no jump in volume.
    release_voice(w);
    EXPECT_EQ(w.status, VOICE_RELEASED);
    EXPECT_EQ(w.envelope_volume, 500);
    EXPECT_EQ(w.envelope_target, 50);
    EXPECT_EQ(w.envelope_stage, 4);
}

TEST_F(Mixer, AVoiceDyingMidBlockStopsThereThenFadesAndIsFreed)
{
    TestSample s(std::vector<int16_t>(64, 1), MODE_LOOPING | MODE_ENVELOPE, 0, 64);
    for (int32_t k = 0; k < 6; ++k) {
        s.sample.envelope_rate[k] = 1015808;
        s.sample.envelope_offset[k] = 16;
    }
    s.sample.envelope_offset[0] = 1015808;
    Voice v = voice_for(s);
    v.pan_mode = PAN_CENTRE;
    v.left_volume = 1.0;
    v.ramp_divisor = 22050;
    envelope_next_stage(v);   // stage 0 rises to full in one step, then 1..4 fall to 16 at once
    compute_amplitude(v);
    // Of the 12 frames asked for, only the 4 before the second control point are mixed. The fade
    // is left to the next call.
    std::vector<int32_t> out = mix(v, 12);
    EXPECT_EQ(v.status, VOICE_DYING);
    // The countdown starts at 0: the first control point comes before the first frame.
    EXPECT_EQ(out[0], 2048);
    EXPECT_EQ(out[6], 2048);
    EXPECT_EQ(out[8], 0) << "nothing after the control point where the envelope ended";

    // The last control point set 1.0 × 1.0 × (1015808 × 9.84438004032258e-07 = 1.0) × 2048 = 2048;
    // the fade step is −(2048 / 22050) = 0, so −1: frame 0 mixes 2047 × 1, frame 7 mixes 2040 × 1.
    EXPECT_EQ(v.left_amp, 2048);
    // The fade lasts one block, and the voice is freed at its end even though the amplitude has
    // only come down to 2040.
    out = mix(v, 8);
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(out[0], 2047) << "the first faded sample is already one step down";
    EXPECT_EQ(out[1], 2047);
    EXPECT_EQ(out[14], 2040);
    EXPECT_EQ(v.ramp_step_left, -1);
    EXPECT_EQ(v.left_amp, 2048) << "the fade keeps the voice's amplitude";

    Voice silent = voice_for(s);
    silent.status = VOICE_DYING;
    silent.pan_mode = PAN_BOTH;
    out = mix(silent, 4);
    for (const int32_t value : out)
        EXPECT_EQ(value, 0);
    EXPECT_EQ(silent.status, VOICE_FREE);
}

TEST_F(Mixer, FadeStepsFollowTheDivisor)
{
    TestSample s(std::vector<int16_t>(16, 2));
    Voice v = voice_for(s);
    v.status = VOICE_DYING;
    v.pan_mode = PAN_BOTH;
    v.left_amp = 3;
    v.right_amp = 100;
    // Left step: 3 / 25 = 0, raised to 1 so that the fade still moves. Right step: 100 / 25 = 4.
    // The left side reaches 0 at the third frame and stays there instead of going negative. Each
    // value is doubled by the sample value 2.
    v.ramp_divisor = 25;
    const std::vector<int32_t> out = mix(v, 6);
    const int32_t left[6] = {2 * 2, 1 * 2, 0, 0, 0, 0}, right[6] = {96 * 2, 92 * 2, 88 * 2, 84 * 2, 80 * 2, 76 * 2};
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[2 * i], left[i]) << i;
        EXPECT_EQ(out[2 * i + 1], right[i]) << i;
    }
    EXPECT_EQ(v.ramp_step_left, -1);
    EXPECT_EQ(v.ramp_step_right, -4);
}

TEST_F(Mixer, AmplitudesAndTremolo)
{
    TestSample s(std::vector<int16_t>(4, 0), MODE_ENVELOPE);
    Voice v = voice_for(s);
    v.pan_mode = PAN_BOTH;
    v.left_volume = 3.0;
    v.right_volume = 0.25;
    // 507904 × 9.84438004032258e-07 = 0.5: left 1.0 × 3.0 × 0.5 × 2048 = 3072, right
    // 0.25 × 1.0 × 0.5 × 2048 = 256; at 1015808 (1.0) the left would be 6144.
    v.envelope_volume = 1015808 / 2;
    compute_amplitude(v);
    EXPECT_EQ(v.left_amp, 3072);
    EXPECT_EQ(v.right_amp, 256);
    v.envelope_volume = 1015808;
    compute_amplitude(v);
    EXPECT_EQ(v.left_amp, 4095) << "limited";

    // At depth 0 the factor stays exactly 1.0 wherever the phase stands.
    v.tremolo_depth = 0;
    v.tremolo_phase_increment = 5000;
    for (int32_t i = 0; i < 10; ++i) {
        advance_tremolo(v);
        ASSERT_EQ(v.tremolo_factor, 1.0);
    }
    v.tremolo_depth = 127 << 17;
    // The phase is advanced before the sine is read, so it starts one increment of 5000 early.
    v.tremolo_phase = 0x10000 - 5000;   // a quarter period: the sine is 1
    advance_tremolo(v);
    // Depth (127 << 17) >> 17 = 127, curve[127] = 127; phase 0x10000 >> 8 = 256, sine 1.0:
    // 1 − 1.0 × 127 × (1/600 = 0.0016666666666666668) = 1 − 0.21166666666666667.
    EXPECT_EQ(v.tremolo_factor, 0.7883333333333333);
    // With the tremolo in the amplitudes: left 0.7883333333333333 × 0.5 × 1.0 × 2048 = 807.25
    // → 807; right 0.25 × 0.7883333333333333 × 1.0 × 2048 = 403.63 → 403.
    v.left_volume = 0.5;
    compute_amplitude(v);
    EXPECT_EQ(v.left_amp, 807);
    EXPECT_EQ(v.right_amp, 403);
    v.tremolo_sweep_count = 1;
    // One depth unit, since the depth is shifted right by 17 before use. The single sweep step
    // left takes the depth from 63 to 64 units and the count to 0.
    v.tremolo_sweep_increment = 1 << 17;
    v.tremolo_depth = 63 << 17;
    advance_tremolo(v);
    EXPECT_EQ(v.tremolo_sweep_count, 0);
    EXPECT_EQ(v.tremolo_depth, 64 << 17);
}

}  // namespace
