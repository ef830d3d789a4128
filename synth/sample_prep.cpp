/*
 * Prepares sample data once so that rendering has less to do. antialias_filter convolves the
 * values in place with a windowed-sinc low-pass of 45 taps, and resample_to_fixed_note replaces
 * the data by a cubic re-rendering at the pitch and rate wanted. The filter takes a plain value
 * count and the re-rendering 14-bit fixed-point lengths, so the filter comes first. Both end by
 * restoring the two padding values that later interpolation reads past the end.
 */
#include "synth/sample_prep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/file_helpers.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "synth/fixed_point.h"
#include "synth/kernels.h"
#include "synth/tables.h"

namespace {

constexpr int32_t HALF_TAPS = 22;
constexpr int32_t TAP_COUNT = 2 * HALF_TAPS + 1;
// Output samples between two looks at a stop request: a few milliseconds of work.
constexpr int64_t STOP_CHECK_SPAN = int64_t{1} << 18;

// Two copies of the last value after the n data values (0 for an empty sample).
void pad_after(int16_t* data, int64_t n)
{
    // The buffer must have room for n + 2 values.
    const int16_t last = n > 0 ? data[n - 1] : 0;
    data[n] = last;
    data[n + 1] = last;
}

// Input outside the data reads as the nearest edge sample; an empty sample reads 0.
int32_t edge_read(const int16_t* in, int64_t n, int64_t i)
{
    if (n <= 0)
        return 0;
    return in[std::clamp<int64_t>(i, 0, n - 1)];
}

int16_t to_s16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

double bessel_i0(double x)
{
    // Sums the power series of the Bessel function I0: u holds (x/2)^k / k! and each term is its
    // square. The loop stops once a term is below 1e-21 of the sum; x = 0 stops at the first term
    // and gives 1.
    double sum = 1.0;
    double u = 1.0;
    const double h = x / 2;
    for (int32_t k = 1; k <= 79; ++k) {
        u = (h / k) * u;
        const double t = u * u;
        sum = sum + t;
        if (sum * 1e-21 > t)
            break;
    }
    return sum;
}

// Fills one half of a symmetric filter, g[0] being the centre tap. The others are sine terms under
// a Kaiser window, which w0 scales to 1 at the centre; at i = 22 the root is 0 and the window
// falls to w0.
void design_lowpass(double fc, double g[23])
{
    g[0] = 2 * fc;
    const double w0 = 1 / bessel_i0(60);
    double xi = 1.5707963267948966;
    for (int32_t i = 1; i <= HALF_TAPS; ++i) {
        const double r = i / 22.0;
        const double omega = xi / (1 / fc);
        const double window = bessel_i0(60 * std::sqrt(1 - r * r));
        // fc enters the sine twice; the taps are normalised afterwards.
        g[i] = (window * std::sin(omega * fc * 2)) * w0 / omega;
        xi = xi + 3.141592653589793;
    }
}

void apply_fir(const int16_t* scratch, int32_t n, const double h[45], int16_t* out)
{
    synth_kernels().fir(scratch, n, h, out);
}

double antialias_taps(double fc, double h[45])
{
    double g[HALF_TAPS + 1];
    design_lowpass(fc, g);
    // Mirrors the half filter: h[22] takes g[0], while h[0] and h[44] both take g[22].
    for (int32_t k = 0; k < TAP_COUNT; ++k)
        h[k] = g[std::abs(k - HALF_TAPS)];
    double sum = 0.0;
    for (int32_t k = 0; k < TAP_COUNT; ++k)
        sum = sum + h[k];
    // With taps summing to 1, a constant input keeps its level.
    const double scale = 1 / sum;
    for (int32_t k = 0; k < TAP_COUNT; ++k)
        h[k] = h[k] * scale;
    return sum;
}

void antialias_filter(Engine& engine, Sample& sample, int64_t values)
{
    const int32_t output_rate = engine.current_output->rate;
    if (output_rate >= sample.sample_rate)
        return;
    const int64_t n = values;
    // The scratch copy must be addressable by checked_alloc; no loadable sample
    // comes near that, so a larger one is left unfiltered rather than mis-sized.
    const int64_t scratch_bytes = (n + 2 * HALF_TAPS + 2) * 2;
    if (n <= 0 || scratch_bytes > INT32_MAX)
        return;

    // The output overwrites sample.data, yet later outputs still need earlier unfiltered values,
    // so the filter reads from this copy. The zeros around it stand for silence before and after
    // the data.
    auto* scratch = static_cast<int16_t*>(checked_alloc(engine, static_cast<int32_t>(scratch_bytes)));
    std::memset(scratch, 0, static_cast<size_t>(scratch_bytes));
    std::memcpy(scratch + HALF_TAPS + 1, sample.data, static_cast<size_t>(n) * 2);

    double h[TAP_COUNT];
    antialias_taps(static_cast<double>(output_rate) / sample.sample_rate, h);
    for (int64_t start = 0; start < n && !stop_requested(); start += STOP_CHECK_SPAN) {
        const int64_t span = std::min(STOP_CHECK_SPAN, n - start);
        // Every span reads the untouched copy, so cutting the work into spans leaves no seam.
        apply_fir(scratch + start, static_cast<int32_t>(span), h, sample.data + start);
    }
    std::free(scratch);
    pad_after(sample.data, n);
}

namespace {

// The ratio b and the new fixed-point length c; false when the sample is left alone.
bool fixed_note_shape(Engine& engine, int64_t data_length, int32_t sample_rate, int32_t root_freq, uint8_t note,
                      double& b, int64_t& c)
{
    const int32_t output_rate = engine.current_output->rate;
    // Nothing to pitch from: no valid key, rate or root (the loader refuses the last).
    if (note > 127 || sample_rate <= 0 || root_freq <= 0 || output_rate <= 0)
        return false;
    // Input values consumed per output value. A 22050 Hz sample with root 440000, played as note
    // 69 at 44100 Hz, gives b = 0.5, so 1000 values become 2000. The products are taken in double
    // because they would overflow int32_t.
    b = (static_cast<double>(note_frequency[note]) * sample_rate) /
        (static_cast<double>(output_rate) * root_freq);
    c = saturate_to_int64(data_length / b);
    // Two whole samples are needed for the step; 2^26 samples is the size limit.
    return c < (int64_t{1} << 40) && (c >> 14) >= 2;
}

}  // namespace

int64_t fixed_note_frames(Engine& engine, int64_t data_length, int32_t sample_rate, int32_t root_freq, uint8_t note)
{
    double b = 0;
    int64_t c = 0;
    // Shares the shape calculation with the re-rendering, so the two agree on the count.
    return fixed_note_shape(engine, data_length, sample_rate, root_freq, note, b, c) ? c >> 14 : 0;
}

void resample_to_fixed_note(Engine& engine, Sample& sample)
{
    double b = 0;
    int64_t c = 0;
    if (!fixed_note_shape(engine, sample.data_length, sample.sample_rate, sample.root_freq, sample.note, b, c))
        return;
    const int64_t count = c >> 14;

    const int16_t* in = sample.data;
    const int64_t n = sample.data_length >> 14;
    // The 2^26 limit on the count keeps this byte size within int32_t.
    auto* out = static_cast<int16_t*>(checked_alloc(engine, static_cast<int32_t>((count + 2) * 2)));
    // Spreads the outputs from the first input value to the last. For 1000 values in and 2000 out,
    // q = 999 × 16384 / 1999 = 8187; rounding down keeps the final position from passing the last
    // value. The count is at least 2 here, so the divisor is not zero.
    const int64_t q = (sample.data_length - 16384) / (count - 1);

    out[0] = static_cast<int16_t>(edge_read(in, n, 0));
    for (int64_t span_start = 1; span_start <= count - 2; span_start += STOP_CHECK_SPAN) {
        if (stop_requested()) {
            std::free(out);
            return;
        }
        const int64_t span_end = std::min(count - 2, span_start + STOP_CHECK_SPAN - 1);
        for (int64_t j = span_start; j <= span_end; ++j) {
            const int64_t p = j * q;
            const int64_t i = p >> 14;
            const int32_t f = static_cast<int32_t>(p & 16383);
            const int32_t sm1 = edge_read(in, n, i - 1);
            const int32_t s0 = edge_read(in, n, i);
            const int32_t s1 = edge_read(in, n, i + 1);
            const int32_t s2 = edge_read(in, n, i + 2);
            const double x = f * (1.0 / 16384);
            // Coefficients of the cubic through four neighbouring values, giving s0 at x = 0 and
            // s1 at x = 1. For 0, 0, 100, 100 at x = 0.5 they are -200, 300 and 500, and v is 50.
            const int32_t k3 = 3 * (s0 - s1) - sm1 + s2;
            const int32_t k2 = 3 * (sm1 - 2 * s0 + s1);
            const int32_t k1 = 6 * s1 - 2 * sm1 - 3 * s0 - s2;
            const double v = s0 + (x * 0.16666666666666666) * (((k3 * x) + k2) * x + k1);
            // The cubic can overshoot its neighbours: 0, 32767, 32767, 0 gives about 36863 midway,
            // which is limited to 32767.
            out[j] = to_s16(saturate_to_int32(v));
        }
    }
    const int64_t p = (count - 1) * q;
    const int64_t i = p >> 14;
    const int32_t f = static_cast<int32_t>(p & 16383);
    // The last output is interpolated linearly; the largest product, 65535 × 16383, still fits
    // int32_t.
    const int32_t s0 = edge_read(in, n, i);
    if (f == 0)
        out[count - 1] = static_cast<int16_t>(s0);
    else
        out[count - 1] = static_cast<int16_t>(s0 + (((edge_read(in, n, i + 1) - s0) * f) >> 14));
    pad_after(out, count);

    // Loop points shrink or grow by the same ratio as the length, so they stay at the same place
    // in the sound.
    sample.loop_start = saturate_to_int64(sample.loop_start / b);
    sample.loop_end = saturate_to_int64(sample.loop_end / b);
    sample.data_length = c;
    // Rate 0 makes resample_block hand out these values directly, without stepping or
    // interpolation.
    sample.sample_rate = 0;
    // `in` points to the old data, so they are freed only after the last read; the sample then
    // owns the new buffer.
    std::free(sample.data);
    sample.data = out;
}
