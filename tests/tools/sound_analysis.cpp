/*
 * Reads waves out of a stored instrument file and measures the energy of sampled sound by
 * frequency. The band, range and harmonic measures all sum bins of one shared windowed spectrum,
 * while the single-bin measure runs on raw samples with no window. Energies are unnormalised sums
 * that grow with the length of the sound, so they mean something as ratios, or against the
 * white-noise figure, which repeats the same framing and window. No state is kept between calls.
 */
#include "tests/tools/sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "records/instrument.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t HEADER = 239;
constexpr size_t SAMPLE_HEADER = 96;
// Must stay a power of two for fft(). Bins lie rate / FRAME apart, about 10.77 Hz at 44100.
constexpr size_t FRAME = 4096;

// Four-byte values come back signed, shorter ones non-negative: two bytes FF FF give 65535.
// Nothing is bounds-checked here, so the caller must know that `at + bytes` fits.
int64_t le_at(const std::string& b, size_t at, size_t bytes)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return bytes == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

// In-place forward transform without scaling; the size must be a power of two.
void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    // Puts the input in bit-reversed order by counting j up from its top bit: for n = 8, j runs 4,
    // 2, 6, 1, 5, 3, 7. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / static_cast<double>(len);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

// Power per bin (0 .. FRAME/2), summed over half-overlapping Hann frames that lie
// wholly inside `x` (a shorter `x` is one frame of its own length), so that no frame
// cuts the sound off with a step.
std::vector<double> power_spectrum(const std::vector<double>& x)
{
    std::vector<double> power(FRAME / 2 + 1, 0.0);
    std::vector<std::complex<double>> a(FRAME);
    const size_t length = std::min(FRAME, x.size());
    // 10000 samples give frames at 0, 2048 and 4096; one at 6144 would overrun, so the last 1808
    // samples go unmeasured.
    for (size_t start = 0; start + length <= x.size() && length > 1; start += FRAME / 2) {
        for (size_t i = 0; i < FRAME; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(length));
            // Zero padding keeps the bin spacing at rate / FRAME even when the sound is shorter
            // than a frame.
            a[i] = i < length ? x[start + i] * w : 0.0;
        }
        fft(a);
        for (size_t k = 0; k <= FRAME / 2; ++k)
            power[k] += std::norm(a[k]);
    }
    return power;
}

}  // namespace

// A file shorter than the header, or one cut off inside any sample, yields an empty list, dropping
// waves already read.
std::vector<StoredWave> read_stored_waves(const std::string& path)
{
    const std::string b = read_file(path);
    std::vector<StoredWave> out;
    if (b.size() < HEADER)
        return out;
    const size_t count = static_cast<uint8_t>(b[198]);
    size_t at = HEADER;
    for (size_t s = 0; s < count; ++s) {
        if (at + SAMPLE_HEADER > b.size())
            return {};
        StoredWave w;
        w.fractions = static_cast<uint8_t>(b[at + 7]);
        const int64_t length = le_at(b, at + 8, 4);
        w.modes = static_cast<uint8_t>(b[at + 55]);
        const int64_t width = (w.modes & MODE_16BIT) ? 2 : 1;
        // Loop points are stored in bytes; dividing by the width turns them into indexes into
        // `data`.
        w.loop_start = le_at(b, at + 12, 4) / width;
        w.loop_end = le_at(b, at + 16, 4) / width;
        w.rate = static_cast<int32_t>(le_at(b, at + 20, 2));
        w.low_freq = static_cast<int32_t>(le_at(b, at + 22, 4));
        w.high_freq = static_cast<int32_t>(le_at(b, at + 26, 4));
        w.root_freq = static_cast<int32_t>(le_at(b, at + 30, 4));
        at += SAMPLE_HEADER;
        // The sign is tested first, since a negative length would become huge once cast to size_t.
        if (length < 0 || at + static_cast<size_t>(length) > b.size())
            return {};
        const bool unsigned_data = (w.modes & MODE_UNSIGNED) != 0;
        // Both widths end up on the 16-bit scale. Flipping the top bit turns unsigned data into
        // signed: an unsigned 8-bit 0xFF becomes 127, then 32512. An odd last byte of 16-bit data
        // is not decoded, but `at` still moves past it.
        for (size_t i = 0; i + static_cast<size_t>(width) <= static_cast<size_t>(length); i += static_cast<size_t>(width)) {
            int32_t v;
            if (width == 2)
                v = static_cast<int16_t>(static_cast<uint16_t>(le_at(b, at + i, 2)) ^ (unsigned_data ? 0x8000u : 0u));
            else
                v = static_cast<int8_t>(static_cast<uint8_t>(b[at + i]) ^ (unsigned_data ? 0x80u : 0u)) * 256;
            w.data.push_back(v);
        }
        at += static_cast<size_t>(length);
        out.push_back(std::move(w));
    }
    return out;
}

BandEnergy band_energy(const std::vector<double>& x, double rate, double split_hz)
{
    const std::vector<double> power = power_spectrum(x);
    BandEnergy e;
    // A bin exactly at the split counts as above, as it does in white_noise_above().
    for (size_t k = 0; k < power.size(); ++k)
        (static_cast<double>(k) * rate / FRAME < split_hz ? e.below : e.above) += power[k];
    return e;
}

double energy_between(const std::vector<double>& x, double rate, double from_hz, double to_hz)
{
    const std::vector<double> power = power_spectrum(x);
    double sum = 0;
    for (size_t k = 0; k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * rate / FRAME;
        // The half-open range lets adjacent bands be added without counting a bin twice.
        if (hz >= from_hz && hz < to_hz)
            sum += power[k];
    }
    return sum;
}

std::vector<double> harmonic_energies(const std::vector<double>& x, double rate, double f0_hz, int32_t count)
{
    const std::vector<double> power = power_spectrum(x);
    std::vector<double> out(static_cast<size_t>(std::max(0, count)), 0.0);
    for (size_t k = 0; k < power.size(); ++k) {
        // Each bin goes to its nearest harmonic: with f0 at 100 Hz, 150 up to just under 250 Hz is
        // harmonic 2, and bins under 50 Hz are left out.
        const double h = std::round(static_cast<double>(k) * rate / FRAME / f0_hz);
        if (h >= 1 && h <= count)
            out[static_cast<size_t>(h) - 1] += power[k];
    }
    return out;
}

// `bin` counts whole cycles per `length` samples, and `length` must not be zero. A sine of
// amplitude 1 at bin 3 of 1000 samples gives (1000 / 2)², or 250000. If `x` ends early, the result
// is as if zeros followed.
double bin_power(const std::vector<double>& x, size_t from, size_t length, int64_t bin)
{
    // Goertzel's recurrence, with the phase step reduced first so that large bins keep
    // their precision.
    const double w = 2.0 * M_PI * static_cast<double>(bin % static_cast<int64_t>(length)) / static_cast<double>(length);
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + length && i < x.size(); ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Expected value of band_energy().above for white noise of this variance. The framing must match
// power_spectrum(): 10000 samples make 3 frames, and a full window's energy is 1536, so variance 1
// gives 4608 per bin.
double white_noise_above(size_t length, double variance, double rate, double split_hz)
{
    const size_t frame = std::min(FRAME, length);
    if (frame < 2)
        return 0;
    double window = 0;   // the Hann window's energy, which every bin of white noise gets
    for (size_t i = 0; i < frame; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(frame));
        window += w * w;
    }
    size_t frames = 0;
    for (size_t start = 0; start + frame <= length; start += FRAME / 2)
        ++frames;
    size_t bins = 0;
    for (size_t k = 0; k <= FRAME / 2; ++k)
        bins += static_cast<double>(k) * rate / FRAME >= split_hz;
    return static_cast<double>(frames) * static_cast<double>(bins) * variance * window;
}

double decibels(double part, double whole)
{
    // The -300 floor keeps silence finite and comparable, where the logarithm would give minus
    // infinity or NaN.
    return part > 0 && whole > 0 ? 10.0 * std::log10(part / whole) : -300.0;
}

// Times are in seconds and clamped to the recording; `to` before `from` gives an empty slice.
// `channel` must be below `channels`, as samples are interleaved: in stereo at 44100, 0.5 s of
// channel 1 starts at index 44101.
std::vector<double> channel_slice(const std::vector<int16_t>& samples, int32_t channels, int32_t channel,
                                  int32_t rate, double from, double to)
{
    const auto frames = static_cast<int64_t>(samples.size()) / std::max(1, channels);
    const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(from * rate), 0, frames);
    const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(to * rate), a, frames);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(b - a));
    for (int64_t i = a; i < b; ++i)
        out.push_back(samples[static_cast<size_t>(i * channels + channel)] / 32768.0);
    return out;
}
