/*
 * Builds patch files in memory, whole or damaged, writes them to a temporary directory and checks
 * what load_patch makes of them. The route is PatchFile and PatchSample, then patch_bytes, then
 * load(), which hands back a Loaded that releases the instrument. Lengths and loop points in the
 * results are fixed-point frames, 16384 to a frame, whereas loop points in the file are byte
 * offsets. A load also depends on engine fields such as the rates, options, random state and
 * cache, which the fixture pins; a test that swaps the allocator or the preparation budget
 * restores it itself.
 */
#include "instruments/patch_loader.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instruments/patch_cache.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "records/random.h"
#include "synth/sample_prep.h"
#include "synth/tables.h"
#include "tests/support/patch_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

// Lets unique_ptr give instruments back through release_instrument, so a test that leaves early on
// a failed ASSERT still releases what it loaded.
struct Releaser {
    void operator()(Instrument* instrument) const { release_instrument(instrument); }
};
using Loaded = std::unique_ptr<Instrument, Releaser>;

// Counts in values, not in fixed point: a data_length of 3 * 16384 is a count of 3. Two padding
// values follow the data, so a count of up to the length plus 2 is readable.
std::vector<int16_t> values_of(const Sample& s, int64_t count)
{
    return std::vector<int16_t>(s.data, s.data + count);
}

PatchFile one_sample(PatchSample sample)
{
    PatchFile file;
    file.samples.push_back(std::move(sample));
    return file;
}

// Four values make 8 data bytes; the cut positions in the damage tests are worked out from that
// size.
PatchSample short_sample()
{
    const int16_t values[] = {100, -200, 300, -400};
    return pcm16_sample(values);
}

class PatchLoader : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_rate_ = engine.current_output->rate;
        saved_control_rate_ = engine.control_rate;
        saved_options_[0] = engine.fast_attack;
        saved_options_[1] = engine.sustain_setting;
        saved_options_[2] = engine.normalize;
        saved_random_ = engine.random_state;
        // The loader's own behaviour, file by file: a test that wants the cache sets one.
        saved_cache_ = engine.patch_cache;
        engine.patch_cache = nullptr;
        // The samples made by pcm16_sample are at 44100 unless a test changes them, so at this
        // output rate no filter runs.
        engine.current_output->rate = 44100;
        engine.control_rate = 1230;
        engine.fast_attack = engine.sustain_setting = engine.normalize = 0;
        engine.random_state = 0;
    }

    // The allocator and the preparation budget are not restored here; the tests that change them
    // do it.
    void TearDown() override
    {
        engine.current_output->rate = saved_rate_;
        engine.control_rate = saved_control_rate_;
        engine.fast_attack = saved_options_[0];
        engine.sustain_setting = saved_options_[1];
        engine.normalize = saved_options_[2];
        engine.random_state = saved_random_;
        engine.patch_cache = saved_cache_;
    }

    // Writes the patch as p.pat and loads it by its full name without the extension.
    Loaded load(const PatchFile& file, int32_t amp = -1, int32_t pan = -1, int32_t note = -1)
    {
        dir_.write("p.pat", patch_bytes(file));
        // An amp, pan or note of -1 means that none is given.
        return Loaded(load_patch(engine, dir_.file("p").c_str(), amp, pan, note));
    }

    // A failed load reports nothing to the user.
    void expect_silent_failure(const Loaded& result)
    {
        EXPECT_EQ(result, nullptr);
        EXPECT_TRUE(recorder().boxes.empty());
        EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    }

    TempDir dir_;

private:
    int32_t saved_rate_ = 0;
    int32_t saved_control_rate_ = 0;
    int32_t saved_options_[3] = {};
    uint32_t saved_random_ = 0;
    PatchCache* saved_cache_ = nullptr;
};

// The two samples differ in values, length and rate, so a mix-up between their headers or data
// shows. Three values give a data_length of 3 * 16384 = 49152.
TEST_F(PatchLoader, ReadsEverySampleInFileOrder)
{
    PatchFile file;
    const int16_t first[] = {1, 2, 3};
    const int16_t second[] = {-7, 8};
    file.samples = {pcm16_sample(first), pcm16_sample(second)};
    file.samples[0].low_freq = 1000;
    file.samples[0].high_freq = 2000;
    file.samples[0].root_freq = 1500;
    file.samples[1].sample_rate = 22050;
    const Loaded inst = load(file);
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(inst->sample_count, 2);
    const Sample& a = inst->samples[0];
    const Sample& b = inst->samples[1];
    EXPECT_EQ(values_of(a, 3), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(values_of(b, 2), (std::vector<int16_t>{-7, 8}));
    EXPECT_EQ(a.data_length, 3 * 16384);
    EXPECT_EQ(b.data_length, 2 * 16384);
    EXPECT_EQ(a.low_freq, 1000);
    EXPECT_EQ(a.high_freq, 2000);
    EXPECT_EQ(a.root_freq, 1500);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(b.sample_rate, 22050);
    EXPECT_EQ(a.volume, 1.0);
    EXPECT_EQ(a.note, 0);
    EXPECT_EQ(a.modes, MODE_16BIT);
}

// Each case starts from a file that loads, so the change alone decides the result.
struct HeaderCase {
    const char* what;
    std::function<void(PatchFile&)> change;
    bool loads;
};

// Only the first 9 characters of the text and of the id count. GF1PATCH100 agrees with GF1PATCH1
// and loads; GF1PATCH200 differs in the ninth and fails. An instrument or layer count of 0 is
// accepted, 2 is not.
TEST_F(PatchLoader, HeaderChecks)
{
    const HeaderCase cases[] = {
        {"text differs after 9 bytes", [](PatchFile& f) { f.header_text = "GF1PATCH100"; }, true},
        {"text with other trailing bytes", [](PatchFile& f) { f.header_text = "GF1PATCH1zz"; }, true},
        {"id differs after 9 bytes", [](PatchFile& f) { f.id = "ID#000002x"; }, true},
        {"no instruments or layers", [](PatchFile& f) { f.instruments = 0; f.layers = 0; }, true},
        {"wrong version", [](PatchFile& f) { f.header_text = "GF1PATCH200"; }, false},
        {"wrong text", [](PatchFile& f) { f.header_text = "XF1PATCH110"; }, false},
        {"wrong id", [](PatchFile& f) { f.id = "ID#000003"; }, false},
        {"id cut short", [](PatchFile& f) { f.id = "ID#00000"; }, false},
        {"two instruments", [](PatchFile& f) { f.instruments = 2; }, false},
        {"two layers", [](PatchFile& f) { f.layers = 2; }, false},
        {"zero samples", [](PatchFile& f) { f.sample_count = 0; }, false},
        {"short header", [](PatchFile& f) { f.cut_at = PATCH_HEADER_SIZE - 1; }, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        PatchFile file = one_sample(short_sample());
        c.change(file);
        const Loaded inst = load(file);
        if (c.loads)
            EXPECT_NE(inst, nullptr);
        else
            expect_silent_failure(inst);
    }
}

struct SampleFailure {
    const char* what;
    std::function<void(PatchFile&)> damage;
};

// The modes byte is at offset 55 of the sample header: a cut at 55 leaves it out, and a cut at 54
// already loses a byte before it. A data cut of 7 keeps all but one of the 8 bytes. Lengths and
// root frequencies are refused on their value, with the data intact.
TEST_F(PatchLoader, DamagedSamplesFailAndReleaseEverything)
{
    // Offset of a second sample's header: the file header, one sample header and the 8 bytes of
    // short_sample().
    const size_t second = PATCH_HEADER_SIZE + PATCH_SAMPLE_HEADER_SIZE + 8;
    const SampleFailure cases[] = {
        {"cut in the checked header bytes", [](PatchFile& f) { f.cut_at = PATCH_HEADER_SIZE + 54; }},
        {"cut before the modes byte", [](PatchFile& f) { f.cut_at = PATCH_HEADER_SIZE + 55; }},
        {"cut in the data", [](PatchFile& f) { f.cut_at = PATCH_HEADER_SIZE + PATCH_SAMPLE_HEADER_SIZE + 7; }},
        {"huge data length", [](PatchFile& f) { f.samples[0].data_length = INT32_MAX; }},
        {"8-bit huge data length", [](PatchFile& f) { f.samples[0].modes = 0; f.samples[0].data_length = INT32_MAX; }},
        {"negative data length", [](PatchFile& f) { f.samples[0].data_length = -2; }},
        {"root frequency 0", [](PatchFile& f) { f.samples[0].root_freq = 0; }},
        {"negative root frequency", [](PatchFile& f) { f.samples[0].root_freq = -440000; }},
        {"one sample more than stored", [](PatchFile& f) { f.sample_count = 2; }},
        {"second sample's data cut", [=](PatchFile& f) {
             f.samples.push_back(short_sample());
             // The first sample is whole when this cut is met, so the failure has to release what
             // was made for it too.
             f.cut_at = second + PATCH_SAMPLE_HEADER_SIZE + 7;
         }},
        {"second sample's root frequency", [](PatchFile& f) {
             f.samples.push_back(short_sample());
             f.samples[1].root_freq = 0;
         }},
        {"8-bit data cut", [](PatchFile& f) {
             const int8_t values[] = {1, 2, 3};
             f.samples[0] = pcm8_sample(values);
             f.cut_at = PATCH_HEADER_SIZE + PATCH_SAMPLE_HEADER_SIZE + 2;
         }},
    };
    for (const SampleFailure& c : cases) {
        SCOPED_TRACE(c.what);
        PatchFile file = one_sample(short_sample());
        c.damage(file);
        expect_silent_failure(load(file));
    }
}

TEST_F(PatchLoader, NamesAndMissingFiles)
{
    expect_silent_failure(Loaded(load_patch(engine, nullptr, -1, -1, -1)));
    expect_silent_failure(Loaded(load_patch(engine, dir_.file("absent").c_str(), -1, -1, -1)));

    // ".pat" is appended even when the name already ends with it.
    dir_.write("q.pat", patch_bytes(one_sample(short_sample())));
    expect_silent_failure(Loaded(load_patch(engine, dir_.file("q.pat").c_str(), -1, -1, -1)));
    dir_.write("q.pat.pat", patch_bytes(one_sample(short_sample())));
    EXPECT_NE(Loaded(load_patch(engine, dir_.file("q.pat").c_str(), -1, -1, -1)), nullptr);

    // Exactly 250 characters load; 251 fail even though the file exists.
    const std::string prefix = dir_.path().string() + "/";
    // Keeps 250 minus the prefix length, an unsigned subtraction, from wrapping round to a huge
    // count.
    ASSERT_LT(prefix.size(), 200u);
    const std::string name250 = prefix + std::string(250 - prefix.size(), 'n');
    const std::string name251 = prefix + std::string(251 - prefix.size(), 'n');
    ASSERT_EQ(name250.size(), 250u);
    dir_.write(name250.substr(prefix.size()) + ".pat", patch_bytes(one_sample(short_sample())));
    dir_.write(name251.substr(prefix.size()) + ".pat", patch_bytes(one_sample(short_sample())));
    EXPECT_NE(Loaded(load_patch(engine, name250.c_str(), -1, -1, -1)), nullptr);
    expect_silent_failure(Loaded(load_patch(engine, name251.c_str(), -1, -1, -1)));
}

TEST_F(PatchLoader, CutInsideTheSkippedBytesLoadsAnEmptySample)
{
    PatchSample empty;
    empty.data.clear();
    PatchFile file = one_sample(empty);
    // Offset 60 is past the modes byte at 55, in header bytes that are skipped without a check.
    // There are no data to read, so nothing else can fail, and the two padding values are 0
    // because there is no last value to copy.
    file.cut_at = PATCH_HEADER_SIZE + 60;
    const Loaded inst = load(file);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->samples[0].data_length, 0);
    EXPECT_EQ(inst->samples[0].data[0], 0);
    EXPECT_EQ(inst->samples[0].data[1], 0);
}

// The file gives 100 and 200 bytes, which are frames 50 and 100. The low half of 0x53 belongs to
// the start and the high half to the end, in sixteenths of a frame (1024): 50 * 16384 + 3 * 1024 =
// 822272 and 100 * 16384 + 5 * 1024 = 1643520.
TEST_F(PatchLoader, LoopPointsAndFractionsInFixedPoint)
{
    PatchSample s = pcm16_sample(std::vector<int16_t>(150, 5));
    s.fractions = 0x53;
    s.loop_start = 100;
    s.loop_end = 200;
    s.modes |= MODE_LOOPING;
    const Loaded inst = load(one_sample(s));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->samples[0].loop_start, 822272);
    EXPECT_EQ(inst->samples[0].loop_end, 1643520);
    EXPECT_EQ(inst->samples[0].data_length, 150 * 16384);
}

TEST_F(PatchLoader, LengthsBeyond32BitFixedPoint)
{
    // 200000 frames: frames x 16384 would wrap a 32-bit field.
    PatchSample s = pcm16_sample(std::vector<int16_t>(200000, 1));
    s.loop_start = 2 * 150000;
    s.loop_end = 2 * 199999;
    s.modes |= MODE_LOOPING;
    const Loaded inst = load(one_sample(s));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->samples[0].data_length, int64_t{200000} * 16384);
    EXPECT_EQ(inst->samples[0].loop_start, int64_t{150000} * 16384);
    EXPECT_EQ(inst->samples[0].loop_end, int64_t{199999} * 16384);
}

struct DataCase {
    const char* what;
    uint8_t modes;
    std::vector<uint8_t> stored;
    std::vector<int16_t> values;
};

// The loaded data are signed 16-bit values in each case. An 8-bit value is multiplied by 256, so
// 0x7F gives 32512; unsigned data first lose their midpoint, so 0x80 gives 0 and 0x00 gives
// -32768. Two-byte values are stored low byte first: 0x34, 0x12 is 0x1234.
TEST_F(PatchLoader, DataWidthsAndSigns)
{
    const DataCase cases[] = {
        {"8-bit unsigned", MODE_UNSIGNED, {0x80, 0xFF, 0x00}, {0, 32512, -32768}},
        {"8-bit signed", 0, {0x80, 0xFF, 0x00, 0x7F}, {-32768, -256, 0, 32512}},
        {"16-bit unsigned", MODE_16BIT | MODE_UNSIGNED, {0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00}, {0, 32767, -32768}},
        {"16-bit signed", MODE_16BIT, {0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12}, {-32768, 32767, 0x1234}},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.what);
        PatchSample s;
        s.modes = c.modes;
        s.data = c.stored;
        const Loaded inst = load(one_sample(s));
        ASSERT_NE(inst, nullptr);
        const auto n = static_cast<int64_t>(c.values.size());
        EXPECT_EQ(inst->samples[0].data_length, n * 16384);
        EXPECT_EQ(values_of(inst->samples[0], n), c.values);
    }
}

// In an 8-bit file a loop point counts bytes, which are already frames. Doubling it along with the
// widened data lets the 16-bit conversion apply: 5 becomes byte 10, which is frame 5, plus 2 *
// 1024 from the high half of 0x21.
TEST_F(PatchLoader, EightBitLoopPointsAreDoubled)
{
    const int8_t values[] = {1, 2, 3, 4, 5, 6};
    PatchSample s = pcm8_sample(values, MODE_LOOPING);
    s.loop_start = 1;
    s.loop_end = 5;
    s.fractions = 0x21;
    const Loaded inst = load(one_sample(s));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->samples[0].loop_start, 1 * 16384 + 1024);
    EXPECT_EQ(inst->samples[0].loop_end, 5 * 16384 + 2 * 1024);
}

// Bytes 2 and 6 are frames 1 and 3 of 5. Reversal swaps and mirrors them: the start becomes 5 - 3
// = 2 and the end 5 - 1 = 4. The result has the reverse mode cleared and the looping mode set, so
// its rate stays 44100 and not 0 although note 60 is recorded.
TEST_F(PatchLoader, ReversedSampleLoopsOverMirroredPoints)
{
    const int16_t values[] = {1, 2, 3, 4, 5};
    PatchSample s = pcm16_sample(values, MODE_16BIT | MODE_REVERSE);
    s.loop_start = 2;
    s.loop_end = 6;
    s.root_freq = note_frequency[60];
    // A fixed note would resample a non-looping sample; a reversed one now loops.
    const Loaded inst = load(one_sample(s), -1, -1, 60);
    ASSERT_NE(inst, nullptr);
    const Sample& r = inst->samples[0];
    EXPECT_EQ(values_of(r, 5), (std::vector<int16_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(r.loop_start, 2 * 16384);
    EXPECT_EQ(r.loop_end, 4 * 16384);
    EXPECT_EQ(r.modes, MODE_16BIT | MODE_LOOPING);
    EXPECT_EQ(r.sample_rate, 44100);
    EXPECT_EQ(r.note, 60);
    EXPECT_EQ(r.data_length, 5 * 16384);
}

struct PaddingCase {
    const char* what;
    PatchSample sample;
    int32_t output_rate;
};

// The two values after the data must repeat the last one whatever produced it, so the check takes
// the last value from the result, after widening, reversal or filtering. An empty sample is padded
// with 0.
TEST_F(PatchLoader, DataArePaddedWithTwoCopiesOfTheLast)
{
    const int16_t values[] = {10, -20, 30, -40};
    const int8_t bytes[] = {3, 4, -5};
    PatchSample odd = pcm16_sample(values);
    odd.data.push_back(0x7F);   // a stray odd byte is not a value
    const PaddingCase cases[] = {
        {"16-bit", pcm16_sample(values), 44100},
        {"8-bit", pcm8_sample(bytes), 44100},
        {"reversed", pcm16_sample(values, MODE_16BIT | MODE_REVERSE), 44100},
        {"odd byte count", odd, 44100},
        {"empty", pcm16_sample(std::span<const int16_t>{}), 44100},
        {"filtered", pcm16_sample(sine_wave(64, 4, 20000)), 22050},
    };
    for (const PaddingCase& c : cases) {
        SCOPED_TRACE(c.what);
        engine.current_output->rate = c.output_rate;
        const Loaded inst = load(one_sample(c.sample));
        ASSERT_NE(inst, nullptr);
        const Sample& s = inst->samples[0];
        // A shift by 14 undoes the factor of 16384.
        const int64_t n = s.data_length >> 14;
        const int16_t last = n > 0 ? s.data[n - 1] : 0;
        EXPECT_EQ(s.data[n], last);
        EXPECT_EQ(s.data[n + 1], last);
    }
    engine.current_output->rate = 44100;
}

// With the sample at 44100, an output rate of 44100 leaves the values untouched and 22050 filters
// them. Filtering changes values only: the length and the recorded sample rate stay, so nothing is
// resampled here.
TEST_F(PatchLoader, FilterRunsOnlyAboveTheOutputRate)
{
    const std::vector<int16_t> wave = sine_wave(64, 20, 20000);
    engine.current_output->rate = 44100;
    const Loaded same = load(one_sample(pcm16_sample(wave)));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(values_of(same->samples[0], 64), wave);

    engine.current_output->rate = 22050;
    const Loaded filtered = load(one_sample(pcm16_sample(wave)));
    ASSERT_NE(filtered, nullptr);
    EXPECT_NE(values_of(filtered->samples[0], 64), wave);
    EXPECT_EQ(filtered->samples[0].data_length, 64 * 16384);
    EXPECT_EQ(filtered->samples[0].sample_rate, 44100);
}

// The filter spreads the single value of 10000, so the peak drops. A peak measured before
// filtering would give a volume of 32760 / 10000 = 3.276; the larger volume from the filtered peak
// is required.
TEST_F(PatchLoader, NormalizeUsesThePeakAfterFiltering)
{
    std::vector<int16_t> impulse(50, 0);
    impulse[20] = 10000;
    engine.normalize = 1;
    engine.current_output->rate = 22050;
    const Loaded inst = load(one_sample(pcm16_sample(impulse)));
    ASSERT_NE(inst, nullptr);
    const Sample& s = inst->samples[0];
    int32_t peak = 0;
    for (int i = 0; i < 50; ++i)
        peak = std::max(peak, std::abs(int32_t{s.data[i]}));
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 10000);   // the centre tap of a half-band filter is about 0.34
    EXPECT_EQ(s.volume, 32760.0 / peak);
}

struct VolumeCase {
    const char* what;
    std::vector<int16_t> values;
    int32_t normalize;
    int32_t amp;
    double volume;
};

// Normalizing scales the peak to 32760: 32760 / 16384 = 1.99951171875, and amp 50 multiplies that
// by 0.5. The peak is an absolute value, so -32768 counts as 32768. Silence has no peak to divide
// by and keeps 1.0.
TEST_F(PatchLoader, NormalizeAndAmp)
{
    const VolumeCase cases[] = {
        {"plain", {100, -16384}, 0, -1, 1.0},
        {"normalized", {100, -16384, 16384}, 1, -1, 1.99951171875},
        {"normalized, amp 50", {100, 16384}, 1, 50, 0.999755859375},
        {"full negative peak", {-32768, 5}, 1, -1, 0.999755859375},
        {"silence keeps unit volume", {0, 0, 0}, 1, -1, 1.0},
        {"amp 120 alone", {7}, 0, 120, 1.2},
        {"amp 0", {7}, 1, 0, 0.0},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.what);
        engine.normalize = c.normalize;
        const Loaded inst = load(one_sample(pcm16_sample(c.values)), c.amp);
        ASSERT_NE(inst, nullptr);
        EXPECT_DOUBLE_EQ(inst->samples[0].volume, c.volume);
    }
}

// The top two bits of a rate byte choose the scale, each step 8 times smaller, and the low six are
// the amount: 0x3F gives 825858, 0x7F an eighth of it, 103232, and 0x01 about one 63rd, 13108.
// fast_attack doubles the first two stages; sustain_setting halves the last four.
TEST_F(PatchLoader, EnvelopeRatesAndOffsets)
{
    PatchSample s = short_sample();
    s.envelope_rates = {0x3F, 0xC1, 0x3F, 0xC1, 0x7F, 0x01};
    s.envelope_offsets = {0x00, 0xFF, 0x4A, 0x10, 0xF0, 0x0F};
    struct Options {
        int32_t fast, sustain;
        std::array<int32_t, 6> rates;
    };
    const Options cases[] = {
        {0, 0, {825858, 25, 825858, 25, 103232, 13108}},
        {1, 0, {1651716, 50, 825858, 25, 103232, 13108}},
        {0, 1, {825858, 25, 412929, 12, 51616, 6554}},
        {1, 1, {1651716, 50, 412929, 12, 51616, 6554}},
    };
    for (const Options& c : cases) {
        SCOPED_TRACE(testing::Message() << "fast " << c.fast << " sustain " << c.sustain);
        engine.fast_attack = c.fast;
        engine.sustain_setting = c.sustain;
        const Loaded inst = load(one_sample(s));
        ASSERT_NE(inst, nullptr);
        const Sample& r = inst->samples[0];
        EXPECT_EQ(std::vector<int32_t>(r.envelope_rate, r.envelope_rate + 6),
                  std::vector<int32_t>(c.rates.begin(), c.rates.end()));
        // An offset byte is (16 + low half) shifted left by the high half: 0x4A gives 26 << 4 =
        // 416 and 0xFF gives 31 << 15 = 1015808. The options do not touch the offsets.
        EXPECT_EQ(std::vector<int32_t>(r.envelope_offset, r.envelope_offset + 6),
                  (std::vector<int32_t>{16, 1015808, 416, 32, 16 << 15, 31}));
    }
}

TEST_F(PatchLoader, Panning)
{
    struct PanCase {
        uint8_t balance;
        int32_t pan;
        uint8_t panning;
    };
    // Only the low four bits of the balance count, times 8 plus 4: 15 gives 124, and so does 0x1F.
    // A given pan replaces the balance and is kept to seven bits, so 200 becomes 200 - 128 = 72.
    const PanCase cases[] = {{0, -1, 4}, {15, -1, 124}, {7, -1, 60}, {0x1F, -1, 124}, {3, 200, 72}, {15, 0, 0}};
    for (const PanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "balance " << int{c.balance} << " pan " << c.pan);
        PatchSample s = short_sample();
        s.balance = c.balance;
        const Loaded inst = load(one_sample(s), -1, c.pan);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->samples[0].panning, c.panning);
    }
}

// Tremolo draws before vibrato and each phase step depends on its own draw, so a swapped order
// would change both. A draw is bits 16 to 30 of the new random state: 2644521496 / 65536 is 40352,
// less 32768 is 7584. The expected steps hold for the control and output rates set in SetUp.
TEST_F(PatchLoader, TremoloAndVibratoFields)
{
    PatchSample s = short_sample();
    s.tremolo_sweep = 10;
    s.tremolo_rate = 40;
    s.tremolo_depth = 5;
    s.vibrato_sweep = 1;
    s.vibrato_rate = 40;
    s.vibrato_depth = 3;
    engine.random_state = 12345;   // draws 7584 (factor 105), then 19164 (factor 93)
    const Loaded inst = load(one_sample(s));
    ASSERT_NE(inst, nullptr);
    const Sample& r = inst->samples[0];
    EXPECT_EQ(r.tremolo_depth, 5 * 65536);
    EXPECT_EQ(r.tremolo_sweep, 541);
    EXPECT_EQ(r.tremolo_sweep_increment, 605);
    EXPECT_EQ(r.tremolo_phase_increment, 883);   // first draw; the second would give 787
    EXPECT_EQ(r.vibrato_depth, 3 * 65536);
    EXPECT_EQ(r.vibrato_sweep, 31);
    EXPECT_EQ(r.vibrato_sweep_increment, 6342);
    EXPECT_EQ(r.vibrato_phase_increment, 1678);  // second draw; the first would give 1882
    EXPECT_EQ(r.vibrato_period, 245);
    // 12345 × 214013 + 2531011 = 2644521496; × 214013 + 2531011 = 131773 × 2^32 + 1255958651.
    EXPECT_EQ(engine.random_state, 1255958651u);
}

TEST_F(PatchLoader, ADrawOfZeroUsesFactor95)
{
    PatchSample s = short_sample();
    s.tremolo_sweep = s.tremolo_depth = 1;
    s.tremolo_rate = 40;
    s.vibrato_sweep = s.vibrato_depth = 1;
    s.vibrato_rate = 40;
    engine.random_state = 1106308330;   // the next draw is 0
    const Loaded tremolo_zero = load(one_sample(s));
    ASSERT_NE(tremolo_zero, nullptr);
    EXPECT_EQ(tremolo_zero->samples[0].tremolo_phase_increment, 803);

    // Without a sweep the tremolo draws nothing, so the draw of zero now goes to the vibrato.
    s.tremolo_sweep = 0;
    engine.random_state = 1106308330;
    const Loaded vibrato_zero = load(one_sample(s));
    ASSERT_NE(vibrato_zero, nullptr);
    EXPECT_EQ(vibrato_zero->samples[0].vibrato_phase_increment, 1712);
}

struct DrawCase {
    const char* what;
    uint8_t tremolo[3];   // sweep, rate, depth
    uint8_t vibrato[3];
    int draws;
};

// A draw happens only when sweep, rate and depth are all nonzero. The patch holds the same sample
// twice, so one draw per sample moves the state two steps, to 222253515, and two per sample move
// it four.
TEST_F(PatchLoader, RandomDrawsOnlyForComputedSteps)
{
    const DrawCase cases[] = {
        {"none", {0, 0, 0}, {0, 0, 0}, 0},
        {"both", {1, 1, 1}, {1, 1, 1}, 2},
        {"tremolo without sweep", {0, 9, 9}, {0, 0, 0}, 0},
        {"tremolo without depth", {9, 9, 0}, {0, 0, 0}, 0},
        {"tremolo rate 0", {9, 0, 9}, {0, 0, 0}, 0},
        {"vibrato without sweep", {0, 0, 0}, {0, 9, 9}, 0},
        {"vibrato without depth", {0, 0, 0}, {9, 9, 0}, 0},
        {"vibrato rate 0", {0, 0, 0}, {9, 0, 9}, 0},
        {"vibrato alone", {0, 0, 0}, {9, 9, 9}, 1},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.what);
        PatchSample s = short_sample();
        s.tremolo_sweep = c.tremolo[0];
        s.tremolo_rate = c.tremolo[1];
        s.tremolo_depth = c.tremolo[2];
        s.vibrato_sweep = c.vibrato[0];
        s.vibrato_rate = c.vibrato[1];
        s.vibrato_depth = c.vibrato[2];
        PatchFile file = one_sample(s);
        file.samples.push_back(s);
        engine.random_state = 777;
        const Loaded inst = load(file);
        ASSERT_NE(inst, nullptr);
        // States from 777 (each × 214013 + 2531011 mod 2^32): 168819112, 222253515,
        // 2676200802, 3580880541; the two samples draw alike, so 0, 2 or 4 draws.
        const uint32_t after_draws[] = {777u, 222253515u, 3580880541u};
        EXPECT_EQ(engine.random_state, after_draws[c.draws]);
        // The rate plays no part here: with rate 0 the sweep and the vibrato period are still
        // filled in, though nothing is drawn.
        const bool tremolo = c.tremolo[0] != 0 && c.tremolo[2] != 0;
        const bool vibrato = c.vibrato[0] != 0 && c.vibrato[2] != 0;
        EXPECT_EQ(inst->samples[1].tremolo_sweep != 0, tremolo);
        EXPECT_EQ(inst->samples[1].vibrato_period != 0, vibrato);
        if (!tremolo) {
            EXPECT_EQ(inst->samples[1].tremolo_depth, 0);
        }
        if (!vibrato) {
            EXPECT_EQ(inst->samples[1].vibrato_depth, 0);
        }
    }
}

// A load moves the random state even when it fails. Cut at 55, it has drawn for tremolo and
// vibrato before it misses the modes byte, two steps from 5. Cut at 54, or with a root frequency
// of 0, it fails before any draw and the state stays 5.
TEST_F(PatchLoader, DrawsHappenBeforeTheModesByteIsRead)
{
    PatchSample s = short_sample();
    s.tremolo_sweep = s.tremolo_rate = s.tremolo_depth = 3;
    s.vibrato_sweep = s.vibrato_rate = s.vibrato_depth = 3;

    PatchFile cut_late = one_sample(s);
    cut_late.cut_at = PATCH_HEADER_SIZE + 55;
    engine.random_state = 5;
    expect_silent_failure(load(cut_late));
    // 5 × 214013 + 2531011 = 3601076; × 214013 + 2531011 = 179 × 2^32 + 1880463015.
    EXPECT_EQ(engine.random_state, 1880463015u);

    PatchFile cut_early = one_sample(s);
    cut_early.cut_at = PATCH_HEADER_SIZE + 54;
    engine.random_state = 5;
    expect_silent_failure(load(cut_early));
    EXPECT_EQ(engine.random_state, 5u);

    s.root_freq = 0;
    engine.random_state = 5;
    expect_silent_failure(load(one_sample(s)));
    EXPECT_EQ(engine.random_state, 5u);
}

TEST_F(PatchLoader, SlowControlRatesStayDefined)
{
    PatchSample s = short_sample();
    s.tremolo_sweep = 1;
    s.tremolo_rate = 40;
    s.tremolo_depth = 5;
    struct RateCase {
        int32_t control_rate;
        int32_t sweep;
        int32_t phase_increment;
    };
    // 20 per second: 5 ticks, the sweep computes to 0. 3 per second: no whole tick, counted as 1.
    const RateCase cases[] = {{20, 0, 51298}, {3, 0, 256490}};
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.control_rate);
        engine.control_rate = c.control_rate;
        engine.random_state = 0;   // draws 38: factor 99
        const Loaded inst = load(one_sample(s));
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->samples[0].tremolo_sweep, c.sweep);
        EXPECT_EQ(inst->samples[0].tremolo_sweep_increment, 0);
        // The second case counts 1 tick where the first has 5, so its increment is five times as
        // large: 5 * 51298 = 256490.
        EXPECT_EQ(inst->samples[0].tremolo_phase_increment, c.phase_increment);
    }
}

// For a fixed note a one-shot sample is rendered in advance to its length * root / note frequency,
// scaled to the output rate, and sample_rate becomes 0 to mark it: 8 frames rooted at note 60 give
// 4 at note 72. A looping sample keeps its data and rate and only records the note.
TEST_F(PatchLoader, FixedNotePreparation)
{
    const int16_t values[] = {10, 20, 30, 40, 50, 60, 70, 80};
    PatchSample exact = pcm16_sample(values);
    exact.root_freq = note_frequency[60];
    exact.sample_rate = 44100;

    // The note's own frequency at the output rate: an exact copy, now at the output rate.
    const Loaded copied = load(one_sample(exact), -1, -1, 60);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->samples[0].note, 60);
    EXPECT_EQ(copied->samples[0].sample_rate, 0);
    EXPECT_EQ(values_of(copied->samples[0], 8), std::vector<int16_t>(values, values + 8));

    // An octave up halves the length.
    const Loaded octave = load(one_sample(exact), -1, -1, 72);
    ASSERT_NE(octave, nullptr);
    EXPECT_EQ(octave->samples[0].sample_rate, 0);
    EXPECT_EQ(octave->samples[0].data_length, 4 * 16384);

    PatchSample looping = exact;
    looping.modes |= MODE_LOOPING;
    // In bytes: the loop ends at frame 8, the end of the data.
    looping.loop_end = 16;
    const Loaded kept = load(one_sample(looping), -1, -1, 72);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->samples[0].note, 72);
    EXPECT_EQ(kept->samples[0].sample_rate, 44100);
    EXPECT_EQ(kept->samples[0].data_length, 8 * 16384);

    // A sample whose own rate is 0 gets no rendering, so its 8 values are kept even for note 72.
    PatchSample rate_zero = exact;
    rate_zero.sample_rate = 0;
    const Loaded direct = load(one_sample(rate_zero), -1, -1, 72);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->samples[0].data_length, 8 * 16384);
    EXPECT_EQ(values_of(direct->samples[0], 8), std::vector<int16_t>(values, values + 8));

    const Loaded no_note = load(one_sample(exact));
    ASSERT_NE(no_note, nullptr);
    EXPECT_EQ(no_note->samples[0].note, 0);
    EXPECT_EQ(no_note->samples[0].sample_rate, 44100);
}


// Fixed-note data are made from the headers alone: samples of 2 frames at a rate of 1 Hz
// with a root far above the key each ask for about 44M values (the per-sample limit is
// 2^26), and 255 of them 32 GiB. The load fails at the second header, before its data,
// naming the patch, and nothing big is ever allocated.
size_t largest_allocation = 0;
// Stands in for engine.allocate and notes the largest request. It still returns malloc memory, so
// what the load obtains can be released in the usual way.
void* note_largest(size_t size)
{
    largest_allocation = std::max(largest_allocation, size);
    return std::malloc(size);
}

// Swaps the engine's allocator for the length of a scope and puts std::malloc back even when the
// scope is left early. The previous allocator is not remembered, so watches must not be nested.
struct AllocationWatch {
    AllocationWatch(AllocateFunction watch) { engine.allocate = watch; }
    ~AllocationWatch() { engine.allocate = std::malloc; }
};

PatchSample explosive_sample()
{
    const int16_t two[] = {1000, -1000};
    PatchSample s = pcm16_sample(two);
    s.sample_rate = 1;
    s.root_freq = 130000000;
    return s;
}

TEST_F(PatchLoader, FixedNoteDataPastThePatchBudgetAreRefusedBeforeTheyAreMade)
{
    PatchFile file;
    for (int i = 0; i < 255; ++i)
        file.samples.push_back(explosive_sample());
    // The budget is 67108864 values and one sample asks for more than half of it, so the first
    // header passes and the second must not.
    ASSERT_GT(fixed_note_frames(engine, 2 * 16384, 1, 130000000, 60), DEFAULT_PREPARATION_BUDGET.patch_frames / 2);
    begin_song_preparation(engine);
    largest_allocation = 0;
    Loaded inst;
    {
        const AllocationWatch watch(note_largest);
        inst = load(file, -1, -1, 60);
    }
    EXPECT_EQ(inst, nullptr);
    // Less than 1 MiB, far below the rendering of even one sample: the patch is refused before the
    // first one's rendering is allocated.
    EXPECT_LT(largest_allocation, size_t{1} << 20);
    EXPECT_TRUE(recorder().boxes.empty());
    ASSERT_EQ(recorder().lines.size(), 1u) << recorded_text();
    EXPECT_EQ(recorder().lines[0],
              dir_.file("p.pat") + ": not loaded: its fixed-note data would pass 67108864 values (128 MiB)");
    // A refused patch adds nothing to the song's count.
    EXPECT_EQ(song_prepared_frames(engine), 0);

    // Without a fixed key, or looping, the same samples are kept as they are.
    EXPECT_NE(load(file), nullptr);
    PatchSample looping = explosive_sample();
    looping.modes |= MODE_LOOPING;
    file.samples.assign(255, looping);
    EXPECT_NE(load(file, -1, -1, 60), nullptr);
    EXPECT_EQ(recorder().lines.size(), 1u) << recorded_text();
}

// What the budget counts is what the preparation makes: 8-bit data widened, reversed
// data not at all (they come out looping), a sample rate of 0 not at all.
TEST_F(PatchLoader, TheBudgetCountsWhatThePreparationMakes)
{
    const int16_t values[] = {10, 20, 30, 40, 50, 60, 70, 80};
    PatchSample wide = pcm16_sample(values);   // 8 values at the key's own pitch
    wide.root_freq = note_frequency[60];
    PatchSample narrow = wide;                 // 16 bytes stored as 8-bit: 16 values
    narrow.modes = 0;
    PatchSample reversed = wide;
    reversed.modes |= MODE_REVERSE;
    PatchSample rate_zero = wide;
    rate_zero.sample_rate = 0;
    PatchFile file;
    file.samples = {wide, narrow, reversed, rate_zero};

    begin_song_preparation(engine);
    const Loaded inst = load(file, -1, -1, 48);   // an octave down: twice the length
    ASSERT_NE(inst, nullptr);
    // At note 48 the 8 wide values become 16 and the 16 narrow ones 32. The reversed sample comes
    // out looping and the last has rate 0, so both stay at 8 values and are not counted: 16 + 32 =
    // 48.
    const int64_t lengths[] = {16, 32, 8, 8};
    const int32_t rates[] = {0, 0, 44100, 0};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inst->samples[i].data_length >> 14, lengths[i]);
        EXPECT_EQ(inst->samples[i].sample_rate, rates[i]);
    }
    EXPECT_EQ(song_prepared_frames(engine), 16 + 32);
}

// The song's budget spans loads: a patch that fits alone is refused once the song's
// earlier patches have used the rest, and the next song starts again.
TEST_F(PatchLoader, TheSongBudgetSpansLoads)
{
    const PreparationBudget saved = engine.preparation_budget;
    const int16_t values[100] = {};
    PatchSample s = pcm16_sample(values);
    s.root_freq = note_frequency[60];
    const PatchFile file = one_sample(s);
    engine.preparation_budget = {.patch_frames = 100, .song_frames = 250};
    begin_song_preparation(engine);
    // The first two loads use 100 and 200 of 250; the third would reach 300 and is refused without
    // being counted. The lower octave breaks both limits, 199 over 100 and 399 over 250, and its
    // message names the patch's own, so that one is tested first.
    const Loaded first = load(file, -1, -1, 60);
    const Loaded second = load(file, -1, -1, 60);
    const Loaded third = load(file, -1, -1, 60);
    const int64_t used = song_prepared_frames(engine);
    const Loaded octave_down = load(file, -1, -1, 48);   // 199 values: over the patch's budget
    begin_song_preparation(engine);
    const Loaded next_song = load(file, -1, -1, 60);
    // Restored before the checks, so a failed one cannot leave the small budget behind.
    engine.preparation_budget = saved;

    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(used, 200);
    EXPECT_EQ(octave_down, nullptr);
    EXPECT_NE(next_song, nullptr);
    ASSERT_EQ(recorder().lines.size(), 2u) << recorded_text();
    EXPECT_EQ(recorder().lines[0],
              dir_.file("p.pat") + ": not loaded: with it the song's fixed-note data would pass 250 values (0 MiB)");
    EXPECT_EQ(recorder().lines[1], dir_.file("p.pat") + ": not loaded: its fixed-note data would pass 100 values (0 MiB)");
}

// A stop request during a load (here at the first sample's data) fails it at the next
// step: no further sample is read, filtered or prepared, and nothing is reported.
int allocations_after_stop = 0;
// Once the stop is requested, each further allocation is counted. The one that sets it off is not,
// because the flag is tested first. The memory is still handed out, so the load fails because of
// the stop and not for lack of memory.
void* stop_at_first_data(size_t size)
{
    if (stop_requested())
        ++allocations_after_stop;
    else if (size >= 4096)
        request_stop(SIGTERM);
    return std::malloc(size);
}

// A patch of every kind the preparation treats apart: 8-bit unsigned reversed with a
// loop, 16-bit recorded above the output rate (filtered) with tremolo and vibrato (random draws),
// and a one-shot sample that a fixed key re-renders.
PatchFile mixed_patch(int16_t scale)
{
    PatchFile file;
    const int8_t bytes[] = {10, -20, 30, -40, 50, -60, 70, -80, 90, -100, 110, -120};
    PatchSample reversed = pcm8_sample(bytes, MODE_UNSIGNED | MODE_REVERSE);
    reversed.data = pcm8_bytes(bytes, true);
    reversed.loop_start = 2;
    reversed.loop_end = 9;
    reversed.fractions = 0x53;
    file.samples.push_back(reversed);
    std::vector<int16_t> wave = sine_wave(300, 40, 3000);
    // A scale of 4 keeps the wave, and -3 turns it over at three quarters of its height. This
    // gives files of equal size that differ only in the second sample.
    for (int16_t& v : wave)
        v = static_cast<int16_t>(v * scale / 4);
    PatchSample high = pcm16_sample(wave, MODE_16BIT | MODE_LOOPING);
    high.sample_rate = 48000;
    high.loop_start = 100;
    high.loop_end = 500;
    high.tremolo_sweep = 10;
    high.tremolo_rate = 40;
    high.tremolo_depth = 5;
    high.vibrato_sweep = 1;
    high.vibrato_rate = 30;
    high.vibrato_depth = 3;
    file.samples.push_back(high);
    PatchSample shot = pcm16_sample(sine_wave(200, 7, 9000));
    shot.root_freq = note_frequency[57];
    shot.vibrato_sweep = 2;
    shot.vibrato_rate = 50;
    shot.vibrato_depth = 4;
    file.samples.push_back(shot);
    return file;
}

// Every field and every data value, so that a cached load must match a fresh one whole.
void expect_same_instrument(const Instrument& a, const Instrument& b)
{
    // The loop indexes both instruments by the first one's count, so unequal counts must end the
    // comparison here.
    ASSERT_EQ(a.sample_count, b.sample_count);
    for (int32_t i = 0; i < a.sample_count; ++i) {
        SCOPED_TRACE(i);
        const Sample& x = a.samples[i];
        const Sample& y = b.samples[i];
        // Two more than the length, to compare the padding too.
        EXPECT_EQ(values_of(x, (x.data_length >> 14) + 2), values_of(y, (y.data_length >> 14) + 2));
        // The loader zeroes the records before it fills them, padding included; the data
        // pointer is the last field.
        EXPECT_EQ(std::memcmp(&x, &y, offsetof(Sample, data)), 0);
    }
}

struct CacheCase {
    const char* what;
    int32_t rate, normalize, fast_attack, sustain, amp, pan, note;
    uint32_t seed;
};

// The cache keeps only what the file and the rate decide; every load still makes its own
// envelopes, draws, volume and panning, so a hit gives the fresh load's instrument.
TEST_F(PatchLoader, ACachedLoadGivesTheInstrumentOfAFreshOne)
{
    const CacheCase cases[] = {
        {"plain", 44100, 0, 0, 0, -1, -1, -1, 1},
        {"normalized, amp and pan", 44100, 1, 0, 0, 150, 20, -1, 77},
        {"fixed key, fast attack", 44100, 0, 1, 0, -1, -1, 64, 5},
        {"lower rate, sustain", 22050, 1, 0, 1, 80, -1, 64, 123456},
    };
    PatchCache cache(int64_t{1} << 30, 0);   // the files here are all fresh
    dir_.write("p.pat", patch_bytes(mixed_patch(4)));
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.what);
        engine.current_output->rate = c.rate;
        engine.normalize = c.normalize;
        engine.fast_attack = c.fast_attack;
        engine.sustain_setting = c.sustain;
        // Sets the seed before each load, since a load moves the random state; equal seeds make
        // the three loads comparable. The cache pointer is taken out again afterwards, so the
        // engine does not keep the address of a local object.
        const auto load_with = [&](PatchCache* with) {
            engine.patch_cache = with;
            engine.random_state = c.seed;
            Loaded loaded(load_patch(engine, dir_.file("p").c_str(), c.amp, c.pan, c.note));
            engine.patch_cache = nullptr;
            return loaded;
        };
        const Loaded fresh = load_with(nullptr);
        const uint32_t draws_after = engine.random_state;
        // The first load through the cache fills it and the second finds the entry. Sample 1
        // loops, so even a fixed key leaves it unrendered and both instruments can point to the
        // same data.
        const Loaded first = load_with(&cache);
        const Loaded again = load_with(&cache);
        ASSERT_NE(fresh, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(again, nullptr);
        // A hit must use up the same draws as a load without the cache.
        EXPECT_EQ(engine.random_state, draws_after);
        expect_same_instrument(*fresh, *first);
        expect_same_instrument(*fresh, *again);
        EXPECT_EQ(again->samples[1].data, first->samples[1].data);   // read and filtered once
        EXPECT_NE(fresh->samples[1].data, first->samples[1].data);
    }
    // A replaced file is a new entry; the data the old one gave stay valid while held.
    engine.current_output->rate = 44100;
    engine.normalize = engine.fast_attack = engine.sustain_setting = 0;
    engine.patch_cache = &cache;
    const Loaded before(load_patch(engine, dir_.file("p").c_str(), -1, -1, -1));
    // The rename puts a finished file under the old name in one step, while "before" still points
    // to data from the old file.
    std::filesystem::rename(dir_.write("new.pat", patch_bytes(mixed_patch(-3))), dir_.file("p.pat"));
    engine.random_state = 9;
    const Loaded after(load_patch(engine, dir_.file("p").c_str(), -1, -1, -1));
    engine.patch_cache = nullptr;
    engine.random_state = 9;
    const Loaded fresh_after(load_patch(engine, dir_.file("p").c_str(), -1, -1, -1));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(fresh_after, nullptr);
    expect_same_instrument(*fresh_after, *after);
    EXPECT_NE(values_of(before->samples[1], 300), values_of(after->samples[1], 300));
}

// A damaged load leaves nothing behind that a later good load could pick up, and a file
// changed too recently to be told from its next change is not cached at all.
TEST_F(PatchLoader, TheCacheKeepsOnlyWholeSettledLoads)
{
    PatchCache unsettled;   // waits two seconds after a change
    engine.patch_cache = &unsettled;
    const Loaded fresh = load(mixed_patch(4));
    engine.patch_cache = nullptr;
    ASSERT_NE(fresh, nullptr);
    // The file was written a moment ago, inside the two seconds, so the load keeps its own data
    // and the cache stays empty.
    EXPECT_EQ(fresh->shared_data, nullptr);
    EXPECT_EQ(unsettled.bytes(), 0);

    PatchCache cache(int64_t{1} << 30, 0);
    PatchFile cut = mixed_patch(4);
    // The cut is 100 bytes after the start of the third sample's header, so two samples are whole
    // when the load fails; even they must not be cached.
    cut.cut_at = sample_header_offset(cut, 2) + 100;
    engine.patch_cache = &cache;
    EXPECT_EQ(load(cut), nullptr);
    EXPECT_EQ(cache.bytes(), 0);
    const Loaded whole = load(mixed_patch(4));
    engine.patch_cache = nullptr;
    ASSERT_NE(whole, nullptr);
    EXPECT_GT(cache.bytes(), 0);
    EXPECT_NE(whole->shared_data, nullptr);
}

// 4096 values make 8192 bytes, enough for stop_at_first_data to raise the stop at the first
// sample, with 15 more to come.
TEST_F(PatchLoader, StopRequestEndsALoadAtTheNextStep)
{
    std::vector<int16_t> values(4096, 1000);
    PatchSample s = pcm16_sample(values);
    s.sample_rate = 48000;   // above the output rate: filtered
    s.root_freq = note_frequency[60];
    PatchFile file;
    file.samples.assign(16, s);
    allocations_after_stop = 0;
    Loaded inst;
    {
        const AllocationWatch watch(stop_at_first_data);
        inst = load(file, -1, -1, 40);
    }
    const bool stopped = stop_requested();
    // A load begun while the stop is already requested fails as well.
    const Loaded while_stopped = load(file);
    clear_stop_request();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(allocations_after_stop, 0);
    EXPECT_EQ(while_stopped, nullptr);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    EXPECT_TRUE(recorder().boxes.empty());
    // The same file loads once the stop is cleared, so the earlier failure came from the stop
    // alone.
    EXPECT_NE(load(file, -1, -1, 40), nullptr);
}

}  // namespace
