#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "records/control_interface.h"
#include "records/engine.h"
#include "records/output_driver.h"
#include "synth/resampler.h"
#include "synth/tables.h"
#include "tests/support/midi_writer.h"
#include "tests/support/patch_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/sample_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "tests/support/test_patch_set.h"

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
    const int16_t* out = resample_block(engine, v, n);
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
    EXPECT_EQ(resample_block(engine, v, n), s.data.data());
    EXPECT_EQ(n, 4);
    EXPECT_EQ(v.sample_offset, 4 << 14);
    n = 6;
    EXPECT_EQ(resample_block(engine, v, n), s.data.data() + 4);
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

// The increment of note 127 on a sample recorded at the output rate with its root at
// middle C: about 48 samples per step.
const int32_t NOTE_127_STEP = static_cast<int32_t>(16384.0 * 12543854 / 261626);

// Sample data in the middle of a larger buffer: its two padding copies, then `margin`
// values on either side. Framed "as clamped", the margins repeat the first and the
// last value, which is what reads outside the data give; framed "poisoned" they hold
// a value the data never have, so any read beyond the padding changes the output.
struct FramedSample {
    static constexpr int64_t MARGIN = 140000;   // more than one step of 2^31 - 1
    std::vector<int16_t> buffer;
    Sample sample{};

    FramedSample(const std::vector<int16_t>& data, bool poisoned, uint8_t modes, int64_t loop_start,
                 int64_t loop_end)
    {
        const int64_t n = static_cast<int64_t>(data.size());
        const int16_t first = n > 0 ? data.front() : 0, last = n > 0 ? data.back() : 0;
        buffer.assign(static_cast<size_t>(MARGIN), poisoned ? int16_t{-30000} : first);
        buffer.insert(buffer.end(), data.begin(), data.end());
        buffer.insert(buffer.end(), 2, last);
        buffer.insert(buffer.end(), static_cast<size_t>(MARGIN), poisoned ? int16_t{30000} : last);
        sample.data = buffer.data() + MARGIN;
        sample.data_length = n << 14;
        sample.loop_start = loop_start;
        sample.loop_end = loop_end;
        sample.sample_rate = 44100;
        sample.root_freq = 261626;
        sample.modes = modes;
        sample.volume = 1.0;
    }
};

struct ReadCase {
    const char* name;
    int32_t frames;
    uint8_t modes;
    int64_t loop_start, loop_end;   // 14 fraction bits
    int64_t offset;
    int32_t increment;
    bool vibrato;
    uint8_t status;
    std::vector<int32_t> blocks;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ResamplerReads : public testing::TestWithParam<ReadCase> {};

// Every block, its count and the voice's state come out as if the data went on with
// their first and last values: nothing beyond the padding is read.
TEST_P(ResamplerReads, GiveWhatClampedReadsGive)
{
    build_tables();
    const ReadCase& c = GetParam();
    std::vector<int16_t> data(static_cast<size_t>(c.frames));
    for (int32_t i = 0; i < c.frames; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    FramedSample clamped(data, false, c.modes, c.loop_start, c.loop_end);
    FramedSample poisoned(data, true, c.modes, c.loop_start, c.loop_end);
    Voice a;
    std::memset(static_cast<void*>(&a), 0, sizeof a);
    a.status = c.status;
    a.sample_offset = c.offset;
    a.sample_increment = c.increment;
    if (c.vibrato) {
        a.vibrato_period = 2;
        a.frequency = 12543854;
        a.increment_ratio = 16384.0 / 261626;
        a.vibrato_depth_scale = 1.0;
        a.vibrato_depth = 8192 << 7;   // a semitone either way
        a.vibrato_phase_increment = 5000;
    }
    Voice b = a;
    a.sample = &clamped.sample;
    b.sample = &poisoned.sample;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        int32_t na = c.blocks[k], nb = c.blocks[k];
        const int16_t* pa = resample_block(engine, a, na);
        const std::vector<int16_t> out_a(pa, pa + na);
        const int16_t* pb = resample_block(engine, b, nb);
        ASSERT_EQ(na, nb);
        ASSERT_EQ(out_a, std::vector<int16_t>(pb, pb + nb));
        ASSERT_EQ(a.sample_offset, b.sample_offset);
        ASSERT_EQ(a.sample_increment, b.sample_increment);
        ASSERT_EQ(a.status, b.status);
        if (a.status == VOICE_FREE)
            break;
    }
}

const int32_t ONES[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const uint8_t PP = MODE_LOOPING | MODE_PINGPONG;

const ReadCase read_cases[] = {
    {"lead_in_past_the_data_at_note_127", 1000, PP, 990 << 14, 998 << 14, 0, NOTE_127_STEP, false, VOICE_ON,
     {256, 256}},
    {"lead_in_past_the_data_with_vibrato", 1000, PP, 990 << 14, 998 << 14, 0, NOTE_127_STEP, true, VOICE_ON,
     {256, 256}},
    {"lead_in_ending_with_the_block", 1000, PP, 990 << 14, 998 << 14, 0, NOTE_127_STEP, false, VOICE_ON,
     {std::begin(ONES), std::end(ONES)}},
    {"lead_in_of_the_largest_step", 1000, PP, 990 << 14, 998 << 14, 0, INT32_MAX, false, VOICE_ON, {64, 64}},
    {"fractional_loop_points", 1000, PP, (990 << 14) + 4321, (998 << 14) + 77, 12345, NOTE_127_STEP + 3, true,
     VOICE_ON, {100, 300}},
    {"turn_at_a_loop_end_equal_to_the_length", 1000, PP, 500 << 14, 1000 << 14, 999 << 14, 3 * 16384 + 5, false,
     VOICE_ON, {64, 64}},
    {"loop_shorter_than_the_step", 1000, PP, 990 << 14, 991 << 14, 980 << 14, INT32_MAX, true, VOICE_ON, {64}},
    {"backwards_before_the_loop", 1000, PP, 500 << 14, 600 << 14, 10 << 14, -NOTE_127_STEP, false, VOICE_ON,
     {64, 64}},
    {"released_backwards_runs_forward_to_the_end", 1000, PP, 500 << 14, 998 << 14, 990 << 14, -NOTE_127_STEP, false,
     VOICE_RELEASED, {64}},
    {"loop_past_the_data", 1000, PP, 1200 << 14, 1300 << 14, 0, NOTE_127_STEP, false, VOICE_ON, {128, 128}},
    {"loop_starting_before_the_data", 1000, PP, -(50 << 14), 10 << 14, 0, NOTE_127_STEP, true, VOICE_ON, {128}},
    {"forward_loop_at_the_end_largest_step", 1000, MODE_LOOPING, 998 << 14, 1000 << 14, 0, INT32_MAX, true, VOICE_ON,
     {64, 64}},
    {"plain_step_past_the_end", 1000, 0, 0, 0, 990 << 14, NOTE_127_STEP, false, VOICE_ON, {64}},
    {"position_past_the_data", 1000, PP, 990 << 14, 998 << 14, 5000 << 14, NOTE_127_STEP, false, VOICE_ON, {64}},
    {"one_frame", 1, PP, 0, 1 << 14, 0, NOTE_127_STEP, false, VOICE_ON, {16, 16}},
};
INSTANTIATE_TEST_SUITE_P(Edges, ResamplerReads, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(Resampler, TheSampleAfterAnOvershootingLeadInReadsTheLastValue)
{
    // 1000 frames, a bidirectional loop over frames 990-998, played at note 127 from
    // the start: the 21st step lands at about frame 1006, past the data.
    TestSample s(ramp(1000, 3), MODE_LOOPING | MODE_PINGPONG, 990, 998);
    Voice v = voice_for(s, NOTE_127_STEP);
    const std::vector<int16_t> out = take(v, 24);
    const int64_t landing = 21LL * NOTE_127_STEP;
    ASSERT_LT(20LL * NOTE_127_STEP, 990 << 14);
    ASSERT_GE(landing, 1000 << 14);
    EXPECT_EQ(out[21], 999 * 3);
    // Reflected at the loop end, then kept inside the loop.
    EXPECT_EQ(v.sample_increment, -NOTE_127_STEP);
    EXPECT_GE(v.sample_offset, 990 << 14);
    EXPECT_LE(v.sample_offset, 998 << 14);
}

TEST(Resampler, ANote127OnAShortLoopAtTheEndRendersTheSameEachTime)
{
    // The damaged-looking but valid patch of the report, through the whole engine.
    install_recording_control();
    OutputDriver* const saved = engine.current_output;
    TempDir dir;
    PatchSample sample = pcm16_sample(ramp(1000, 20), MODE_16BIT | MODE_LOOPING | MODE_PINGPONG);
    sample.loop_start = 990 * 2;
    sample.loop_end = 998 * 2;
    PatchFile patch;
    patch.samples.push_back(sample);
    dir.write("lead.pat", patch_bytes(patch));
    dir.write("test.cfg", "bank 0\n0 lead\n");
    MidiTrack t;
    t.note_on(0, 0, 127, 100).pitch_bend(96, 0, 16383).note_on(0, 0, 120, 100).note_off(96, 0, 127).end(96);
    const std::string midi = dir.write("lead.mid", midi_file(0, 96, {t}));
    ASSERT_EQ(render_with_test_patches(dir.path().string(), midi, dir.file("a.wav")), CC_END_OF_SONG);
    ASSERT_EQ(render_with_test_patches(dir.path().string(), midi, dir.file("b.wav")), CC_END_OF_SONG);
    const std::string a = read_file(dir.file("a.wav"));
    ASSERT_GT(a.size(), 44u + 4 * 44100);   // 1.5 s at 120 beats a minute, 4 bytes a frame
    EXPECT_TRUE(a == read_file(dir.file("b.wav")));
    EXPECT_NE(a.find_first_not_of('\0', 44), std::string::npos);
    set_current_output(engine, saved);
}

}  // namespace
