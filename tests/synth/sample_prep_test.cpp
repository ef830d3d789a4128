#include "synth/sample_prep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "tests/support/test_engine.h"

namespace {

// Makes a driver of the given rate current for one test.
class WithOutputRate : public testing::Test {
protected:
    void use_rate(int32_t rate)
    {
        driver = *engine.current_output;
        driver.rate = rate;
        engine.current_output = &driver;
    }
    void TearDown() override { engine.current_output = saved; }

private:
    OutputDriver* saved = engine.current_output;
    OutputDriver driver{};
};

// A sample as the loader hands it over: heap data padded with two copies of the
// last value, freed with free().
struct HeapSample {
    Sample sample{};

    HeapSample(const std::vector<int16_t>& values, int32_t sample_rate)
    {
        const size_t n = values.size();
        sample.data = static_cast<int16_t*>(std::malloc((n + 2) * 2));
        std::copy(values.begin(), values.end(), sample.data);
        sample.data[n] = sample.data[n + 1] = n > 0 ? values.back() : 0;
        sample.data_length = static_cast<int64_t>(n) << 14;
        sample.sample_rate = sample_rate;
        sample.root_freq = 440000;
        sample.note = 69;
        sample.volume = 1.0;
    }
    ~HeapSample() { std::free(sample.data); }
    HeapSample(const HeapSample&) = delete;
    HeapSample& operator=(const HeapSample&) = delete;

    // The values and both padding values.
    std::vector<int16_t> padded(int64_t n) const { return {sample.data, sample.data + n + 2}; }
};

void expect_padded(const Sample& s, int64_t n)
{
    const int16_t last = n > 0 ? s.data[n - 1] : 0;
    EXPECT_EQ(s.data[n], last);
    EXPECT_EQ(s.data[n + 1], last);
}

// ---- Bessel function and filter design

// The power series, summed for exactly `terms` terms.
double i0_series(double x, int terms)
{
    double sum = 1.0, u = 1.0;
    for (int k = 1; k <= terms; ++k) {
        u = (x / 2 / k) * u;
        sum = sum + u * u;
    }
    return sum;
}

TEST(BesselI0, Values)
{
    EXPECT_EQ(bessel_i0(0.0), 1.0);
    EXPECT_EQ(bessel_i0(60.0), i0_series(60.0, 74));
    EXPECT_NEAR(bessel_i0(60.0) / 5.894077e24, 1.0, 1e-6);
    EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-15);
}

// A series that has not converged stops at 79 terms.
TEST(BesselI0, StopsAfter79Terms)
{
    const double got = bessel_i0(1000.0);
    EXPECT_EQ(got, i0_series(1000.0, 79));
    EXPECT_NE(got, i0_series(1000.0, 80));
}

struct TapCase {
    double fc;
    double sum;       // 0: not checked
    double taps[7];   // from the centre outwards
};
class AntialiasTaps : public testing::TestWithParam<TapCase> {};

TEST_P(AntialiasTaps, NormalisedTaps)
{
    const TapCase& c = GetParam();
    double h[45];
    const double sum = antialias_taps(c.fc, h);
    if (c.sum != 0.0) {   // given for one cut-off only
        EXPECT_NEAR(sum, c.sum, 1e-6 * c.sum);
    }
    for (int m = 0; m < 7; ++m) {
        SCOPED_TRACE(m);
        EXPECT_NEAR(h[22 + m], c.taps[m], 5e-6 * std::fabs(c.taps[m]));
    }
    double total = 0.0;
    for (int k = 0; k < 45; ++k) {
        EXPECT_EQ(h[k], h[44 - k]) << k;
        total += h[k];
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
}
const TapCase tap_cases[] = {
    {0.5, 2.912067, {0.343399, 0.290728, 0.0805522, -0.0354700, -0.0163846, 0.00724161, 0.00294726}},
    {0.25, 0.0, {0.161820, 0.151193, 0.119296, 0.0786173, 0.0428371, 0.0189330, 0.00653244}},
};
INSTANTIATE_TEST_SUITE_P(CutOffs, AntialiasTaps, testing::ValuesIn(tap_cases));

// ---- Anti-alias filter

class AntialiasFilter : public WithOutputRate {};

TEST_F(AntialiasFilter, DataAtOrBelowTheOutputRateStayUntouched)
{
    use_rate(22050);
    const std::vector<int16_t> values = {32767, -32768, 5, -5, 1000, 0, 12};
    for (const int32_t rate : {22050, 11025, 0}) {
        SCOPED_TRACE(rate);
        HeapSample s(values, rate);
        const auto before = s.padded(7);
        antialias_filter(engine, s.sample, 7);
        EXPECT_EQ(s.padded(7), before);
        EXPECT_EQ(s.sample.data_length, 7 << 14);
        EXPECT_EQ(s.sample.sample_rate, rate);
    }
}

TEST_F(AntialiasFilter, ImpulseLandsOneSampleLate)
{
    use_rate(22050);
    constexpr int n = 100, m = 40;
    constexpr int16_t v = 20000;
    std::vector<int16_t> values(n, 0);
    values[m] = v;
    HeapSample s(values, 44100);
    antialias_filter(engine, s.sample, n);

    // Output m + 1 + j gets trunc(20000 × tap j) of the fc = 0.5 filter (taps from the centre
    // outwards, after dividing by their sum 2.912067): 0.3433987 → 6867.97 → 6867, 0.2907276 →
    // 5814.55, 0.0805522 → 1611.04, −0.0354700 → −709.40, −0.0163846 → −327.69, 0.0072416 →
    // 144.83, 0.0029473 → 58.95, −0.0010806 → −21.61, −0.0003513 → −7.03, 0.0000999 → 1.998;
    // taps 10 to 22 are below 0.000025 and give 0.
    const int16_t response[] = {6867, 5814, 1611, -709, -327, 144, 58, -21, -7, 1};
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const int j = std::abs(i - (m + 1));
        EXPECT_EQ(s.sample.data[i], j < 10 ? response[j] : 0);
    }
    EXPECT_EQ(s.sample.data[m + 1], 6867) << "the centre tap lands one sample late";
    EXPECT_EQ(s.sample.data_length, int64_t{n} << 14);
    EXPECT_EQ(s.sample.sample_rate, 44100);
    expect_padded(s.sample, n);
}

TEST_F(AntialiasFilter, ConstantSignalKeepsItsValueAwayFromTheEnds)
{
    use_rate(11025);
    constexpr int n = 200;
    for (const int16_t v : {int16_t{10000}, int16_t{-7001}}) {
        SCOPED_TRACE(v);
        HeapSample s(std::vector<int16_t>(n, v), 44100);
        antialias_filter(engine, s.sample, n);
        for (int i = 23; i < n - 22; ++i)
            EXPECT_LE(std::abs(s.sample.data[i] - v), 1) << i;
        // The zeros around the data pull both ends toward 0; the one-sample delay
        // puts the first output's centre on a zero.
        EXPECT_LT(std::abs(s.sample.data[0]), std::abs(v) / 2);
        EXPECT_LT(std::abs(s.sample.data[n - 1]), std::abs(v) * 4 / 5);
        expect_padded(s.sample, n);
    }
}

TEST_F(AntialiasFilter, OutputIsLimitedTo32752)
{
    use_rate(22050);
    constexpr int n = 80;
    std::vector<int16_t> values(n);
    // A full-scale square wave slow enough to overshoot after filtering.
    for (int i = 0; i < n; ++i)
        values[i] = (i / 20) % 2 == 0 ? int16_t{32767} : int16_t{-32768};
    HeapSample s(values, 44100);
    antialias_filter(engine, s.sample, n);
    int16_t high = 0, low = 0;
    for (int i = 0; i < n; ++i) {
        high = std::max(high, s.sample.data[i]);
        low = std::min(low, s.sample.data[i]);
    }
    EXPECT_EQ(high, 32752);
    EXPECT_EQ(low, -32752);
}

TEST_F(AntialiasFilter, EmptyAndOddLengths)
{
    use_rate(22050);
    HeapSample empty({}, 44100);
    antialias_filter(engine, empty.sample, 0);
    EXPECT_EQ(empty.sample.data_length, 0);
    expect_padded(empty.sample, 0);

    // Only the values named are filtered; the two after them are padding.
    HeapSample odd({1000, 1000, 1000}, 44100);
    antialias_filter(engine, odd.sample, 2);
    EXPECT_NE(odd.sample.data[0], 1000);
    EXPECT_EQ(odd.sample.data[2], odd.sample.data[1]);
    EXPECT_EQ(odd.sample.data[3], odd.sample.data[1]);
}

// ---- Fixed-note pre-resampling

class FixedNote : public WithOutputRate {};

TEST_F(FixedNote, UnitRatioIsAnExactCopy)
{
    use_rate(22050);
    const std::vector<int16_t> values = {-32768, 32767, -32768, 0, 1, -1, 32767, -32768, 12345};
    HeapSample s(values, 22050);
    s.sample.loop_start = 3 << 14;
    s.sample.loop_end = (7 << 14) + 100;
    antialias_filter(engine, s.sample, 9);   // equal rates: no filtering
    resample_to_fixed_note(engine, s.sample);
    EXPECT_EQ(s.sample.data_length, 9 << 14);
    EXPECT_EQ(s.sample.sample_rate, 0);
    EXPECT_EQ(s.sample.loop_start, 3 << 14);
    EXPECT_EQ(s.sample.loop_end, (7 << 14) + 100);
    std::vector<int16_t> expected = values;
    expected.push_back(12345);
    expected.push_back(12345);
    EXPECT_EQ(s.padded(9), expected);
}

struct ResampleCase {
    const char* name;
    int32_t sample_rate;          // output rate 22050, note frequency = root frequency
    std::vector<int16_t> input;
    int64_t new_length;
    std::vector<int16_t> output;
    int64_t loop_start, loop_end;   // from 1 and n − 1 samples
};
class FixedNoteRatio : public FixedNote, public testing::WithParamInterface<ResampleCase> {};

TEST_P(FixedNoteRatio, MatchesHandWorkedValues)
{
    const ResampleCase& c = GetParam();
    use_rate(22050);
    HeapSample s(c.input, c.sample_rate);
    const int64_t n = static_cast<int64_t>(c.input.size());
    s.sample.loop_start = 1 << 14;
    s.sample.loop_end = (n - 1) << 14;
    const int64_t predicted =
        fixed_note_frames(engine, s.sample.data_length, s.sample.sample_rate, s.sample.root_freq, s.sample.note);
    resample_to_fixed_note(engine, s.sample);

    EXPECT_EQ(predicted, c.new_length >> 14);   // what the loader's budget counts
    EXPECT_EQ(s.sample.data_length, c.new_length);
    EXPECT_EQ(s.sample.sample_rate, 0);
    EXPECT_EQ(s.sample.loop_start, c.loop_start);
    EXPECT_EQ(s.sample.loop_end, c.loop_end);
    const int64_t count = c.new_length >> 14;
    ASSERT_EQ(count, static_cast<int64_t>(c.output.size()));
    std::vector<int16_t> expected = c.output;
    expected.push_back(c.output.back());
    expected.push_back(c.output.back());
    EXPECT_EQ(s.padded(count), expected);
}

// Stretched (b = 0.5), 4 samples to 8: q = 49152 / 7 = 7021.
//  out[1] at p = 7021 (i = 0, x = 7021/16384) reads in[-1] as in[0] = 1000:
//    K3 = 0, K2 = 3000, K1 = 3000, so 1000 + 500 x (x + 1) = 1306.08.
//  out[6] at p = 42126 (i = 2) reads in[4] as in[3].
//  out[7] at p = 49147 (i = 2, f = 16379): 4000 + floor(4000 * 16379 / 16384) = 7998.
// Compressed (b = 2), 9 samples to 4: q = 131072 / 3 = 43690.
//  out[3] at p = 131070 (i = 7, f = 16382): 2500 + floor(-3500 * 16382 / 16384) = -1000,
//  rounded toward minus infinity (truncation would give -999).
// Full-scale step, stretched: the cubic overshoots on both sides and saturates.
// Loop points 16384 and (n − 1) × 16384, divided by b: 32768 and 3 × 32768 = 98304 at
// b = 0.5; 8192 and 8 × 8192 = 65536 at b = 2.
const ResampleCase resample_cases[] = {
    {"Stretched", 11025, {1000, 2000, 4000, 8000}, 131072, {1000, 1306, 1795, 2425, 3267, 4588, 6424, 7998},
     32768, 98304},
    {"Compressed", 44100, {0, 300, -700, 1200, 5000, -3000, 100, 2500, -1000}, 73728, {0, 306, -2617, -1000},
     8192, 65536},
    {"Saturated", 11025, {-32768, -32768, 32767, 32767}, 131072,
     {-32768, -32768, -32768, -15007, 14986, 32767, 32767, 32767}, 32768, 98304},
};
INSTANTIATE_TEST_SUITE_P(Ratios, FixedNoteRatio, testing::ValuesIn(resample_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FixedNote, FixedNoteAndRootEnterTheRatio)
{
    // Note 81 is an octave above a root of note 69: b = 2 at equal rates.
    use_rate(22050);
    HeapSample s({0, 300, -700, 1200, 5000, -3000, 100, 2500, -1000}, 22050);
    s.sample.note = 81;
    resample_to_fixed_note(engine, s.sample);
    // 880000 / 440000: the same result as the compressed case above.
    EXPECT_EQ(s.sample.data_length, 73728);
    EXPECT_EQ(s.padded(4), (std::vector<int16_t>{0, 306, -2617, -1000, -1000, -1000}));
}

TEST_F(FixedNote, TooShortResultLeavesTheSampleAlone)
{
    use_rate(22050);
    // b = 2: three samples become 1.5, fewer than two whole ones.
    HeapSample s({100, 200, 300}, 44100);
    s.sample.loop_end = 2 << 14;
    const int16_t* data = s.sample.data;
    resample_to_fixed_note(engine, s.sample);
    EXPECT_EQ(s.sample.data, data);
    EXPECT_EQ(s.sample.data_length, 3 << 14);
    EXPECT_EQ(s.sample.loop_end, 2 << 14);
    EXPECT_EQ(s.sample.sample_rate, 44100);
    EXPECT_EQ(s.padded(3), (std::vector<int16_t>{100, 200, 300, 300, 300}));
}

TEST_F(FixedNote, OutOfRangeInputsLeaveTheSampleAlone)
{
    struct Case {
        const char* what;
        uint8_t note;
        int32_t root_freq;
        int32_t sample_rate;
    };
    const Case cases[] = {
        {"key beyond the note table", 200, 440000, 22050},
        {"no root frequency", 69, 0, 22050},
        {"no sample rate", 69, 440000, 0},
        // b is tiny: the new length would pass 2^40.
        {"far too long", 0 + 1, 2147483647, 1},
    };
    use_rate(192000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeapSample s({100, 200, 300}, c.sample_rate);
        s.sample.note = c.note;
        s.sample.root_freq = c.root_freq;
        const int16_t* data = s.sample.data;
        EXPECT_EQ(fixed_note_frames(engine, s.sample.data_length, c.sample_rate, c.root_freq, c.note), 0);
        resample_to_fixed_note(engine, s.sample);
        EXPECT_EQ(s.sample.data, data);
        EXPECT_EQ(s.sample.data_length, 3 << 14);
        EXPECT_EQ(s.sample.sample_rate, c.sample_rate);
    }
}

// A stop request (a signal during loading) ends both steps early; the re-rendering then
// leaves the sample whole, as it was, and the loader drops the patch.
TEST_F(FixedNote, StopRequestLeavesTheSampleAsItWas)
{
    use_rate(22050);
    HeapSample s({1000, 2000, 4000, 8000, 4000, 2000}, 44100);
    const std::vector<int16_t> before = s.padded(6);
    const int16_t* data = s.sample.data;
    request_stop(SIGTERM);
    antialias_filter(engine, s.sample, 6);
    resample_to_fixed_note(engine, s.sample);
    clear_stop_request();
    EXPECT_EQ(s.sample.data, data);
    EXPECT_EQ(s.sample.data_length, 6 << 14);
    EXPECT_EQ(s.sample.sample_rate, 44100);
    EXPECT_EQ(s.padded(6), before);
    // Without the request both run.
    antialias_filter(engine, s.sample, 6);
    EXPECT_NE(s.padded(6), before);
    resample_to_fixed_note(engine, s.sample);
    EXPECT_EQ(s.sample.sample_rate, 0);
}

}  // namespace
