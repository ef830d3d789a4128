#include "tools/patch_synthesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "records/instrument.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double MIDDLE_C_HZ = 261.6255653005986;
constexpr double FULL_SCALE = 1015808.0;   // envelope level at full loudness

// xorshift32: the one source of noise, seeded per patch, so a patch's bytes do not
// depend on which patches were made before it.
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed * 2654435761u + 0x9E3779B9u) { state = state ? state : 1; }
    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

Biquad make_filter(FilterKind kind, double freq, double q, double rate)
{
    const double w = TWO_PI * std::min(freq, 0.45 * rate) / rate;
    const double alpha = std::sin(w) / (2.0 * q), c = std::cos(w);
    Biquad f;
    double b0, b1, b2;
    if (kind == LOWPASS) {
        b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
    } else if (kind == HIGHPASS) {
        b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
    } else {
        b0 = alpha, b1 = 0, b2 = -alpha;
    }
    const double a0 = 1 + alpha;
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0;
    f.a1 = -2 * c / a0, f.a2 = (1 - alpha) / a0;
    return f;
}

}  // namespace

int32_t millihertz(double hz) { return static_cast<int32_t>(std::lround(hz * 1000.0)); }

// --- Envelopes -------------------------------------------------------------------

static double level_units(uint8_t b) { return static_cast<double>((16 + (b & 15)) << (b >> 4)); }

static uint8_t level_byte(double level)
{
    const double target = std::clamp(level, 0.0, 1.0) * FULL_SCALE;
    uint8_t best = 0;
    for (int32_t b = 0; b < 256; ++b)
        if (std::fabs(level_units(static_cast<uint8_t>(b)) - target) < std::fabs(level_units(best) - target))
            best = static_cast<uint8_t>(b);
    return best;
}

// A rate byte moves the level by m << (3 * (3 - r)) × 31492 units per second,
// whatever the control rate.
static double rate_units(uint8_t b) { return static_cast<double>((b & 63) << (3 * (3 - (b >> 6)))) * 31492.0; }

static uint8_t rate_byte(double from, double to, double seconds)
{
    const double value = std::fabs(to - from) / (std::max(seconds, 1e-4) * 31492.0);
    uint8_t best = 1;
    double best_error = 1e300;
    for (int32_t r = 0; r < 4; ++r) {
        const double step = static_cast<double>(1 << (3 * (3 - r)));
        const double m = std::clamp(std::round(value / step), 1.0, 63.0);
        const double error = std::fabs(m * step - value);
        if (error < best_error) {
            best_error = error;
            best = static_cast<uint8_t>((r << 6) | static_cast<int32_t>(m));
        }
    }
    return best;
}

void apply_envelope(PatchSample& sample, const Envelope& envelope)
{
    double current = 0;
    const size_t shaped = envelope.sustain ? 3 : 5;
    for (size_t k = 0; k < shaped; ++k) {
        const uint8_t offset = level_byte(envelope.stages[k].level);
        sample.envelope_offsets[k] = offset;
        sample.envelope_rates[k] = rate_byte(current, level_units(offset), envelope.stages[k].seconds);
        current = level_units(offset);
    }
    if (envelope.sustain) {
        // The key goes up at whatever level the note has reached, and a rate is a fixed
        // slope, so one straight fall takes longer from higher up. A fall to a knee, then
        // one a hundredth as steep, reaches 40 dB below the starting level after the
        // release time from any level between the knee and a hundred times it. The knee
        // lies at or below the lowest level the note holds after its attack, so that the
        // release never climbs to it; it moves a little so that the gentle slope is one a
        // rate byte holds, the steep one being a hundred times the written gentle one.
        const double release = envelope.stages[3].seconds;
        const double lowest = std::min(envelope.stages[1].level, envelope.stages[2].level) * FULL_SCALE;
        const double wanted = std::clamp(lowest, 0.01 * FULL_SCALE, 0.1 * FULL_SCALE);
        const uint8_t gentle = rate_byte(0, 0.99 * wanted, release);
        const uint8_t knee = level_byte(std::min(rate_units(gentle) * release / 0.99, lowest) / FULL_SCALE);
        sample.envelope_offsets[3] = knee;
        sample.envelope_rates[3] = rate_byte(0, 100 * rate_units(gentle), 1.0);
        sample.envelope_offsets[4] = level_byte(0);
        sample.envelope_rates[4] = gentle;
    }
    sample.envelope_offsets[5] = sample.envelope_offsets[4];
    sample.envelope_rates[5] = sample.envelope_rates[4];
    sample.modes = static_cast<uint8_t>(sample.modes | MODE_ENVELOPE | (envelope.sustain ? MODE_SUSTAIN : 0));
}

Envelope sustained(double attack, double decay_level, double decay, double release)
{
    return {{{{1.0, attack}, {decay_level, decay}, {decay_level, 0.0}, {0.0, release}, {0.0, 0.0}}}, true};
}

Envelope decaying(double attack, double level1, double time1, double level2, double time2, double release)
{
    return {{{{1.0, attack}, {level1, time1}, {level2, time2}, {0.0, release}, {0.0, 0.0}}}, true};
}

Envelope free_decay(double attack, double level1, double time1, double time_to_silence)
{
    return {{{{1.0, attack}, {level1, time1}, {level1 * 0.3, time_to_silence * 0.5},
              {0.02, time_to_silence * 0.4}, {0.0, time_to_silence * 0.1}}}, false};
}

// --- Waves and their storage -----------------------------------------------------

PatchSample store(const Wave& w, Format format, double peak, double rms, uint8_t modes)
{
    double max_abs = 1e-12, sum = 0;
    size_t from = w.loop_end > w.loop_start ? static_cast<size_t>(w.loop_start) : 0;
    size_t to = w.loop_end > w.loop_start ? static_cast<size_t>(w.loop_end) : w.data.size();
    if (w.level_to > w.level_from)
        from = static_cast<size_t>(w.level_from), to = std::min(w.data.size(), static_cast<size_t>(w.level_to));
    for (const double v : w.data)
        max_abs = std::max(max_abs, std::fabs(v));
    for (size_t i = from; i < to; ++i)
        sum += w.data[i] * w.data[i];
    const double measured_rms = std::sqrt(sum / static_cast<double>(std::max<size_t>(1, to - from)));
    const double scale = std::min(peak / max_abs, rms / std::max(measured_rms, 1e-12));

    const bool sixteen = format == S16 || format == U16;
    const bool unsigned_data = format == U16 || format == U8;
    PatchSample s;
    if (sixteen) {
        std::vector<int16_t> values(w.data.size());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<int16_t>(std::clamp<long>(std::lround(w.data[i] * scale * 32767.0), -32767, 32767));
        s.data = pcm16_bytes(values, unsigned_data);
    } else {
        std::vector<int8_t> values(w.data.size());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<int8_t>(std::clamp<long>(std::lround(w.data[i] * scale * 127.0), -127, 127));
        s.data = pcm8_bytes(values, unsigned_data);
    }
    const int32_t width = sixteen ? 2 : 1;
    s.modes = static_cast<uint8_t>(modes | (sixteen ? MODE_16BIT : 0) | (unsigned_data ? MODE_UNSIGNED : 0));
    if (w.loop_end > w.loop_start) {
        s.modes |= MODE_LOOPING;
        s.loop_start = w.loop_start * width;
        s.loop_end = w.loop_end * width;
    }
    s.sample_rate = static_cast<uint16_t>(w.rate);
    s.root_freq = millihertz(w.root_hz);
    s.balance = 7;
    return s;
}

static void fade_edges(std::vector<double>& d, int32_t rate, double in_seconds, double out_seconds)
{
    const size_t in = std::min(d.size(), static_cast<size_t>(in_seconds * rate));
    const size_t out = std::min(d.size(), static_cast<size_t>(out_seconds * rate));
    for (size_t i = 0; i < in; ++i)
        d[i] *= static_cast<double>(i) / static_cast<double>(in);
    for (size_t i = 0; i < out; ++i)
        d[d.size() - 1 - i] *= static_cast<double>(i) / static_cast<double>(out);
}

static double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int32_t k = 1; k < 60 && term > sum * 1e-18; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// 193 taps, Kaiser window β = 8: about 80 dB down from `cutoff_hz`, the pass band
// reaching to about 1.2 kHz below it.
void band_limit(std::vector<double>& d, double rate, double cutoff_hz)
{
    constexpr int32_t HALF = 96;
    constexpr double BETA = 8.0;
    const double transition = 1200.0 / rate;
    const double fc = cutoff_hz / rate - transition / 2;   // cycles per sample at -6 dB
    if (fc >= 0.5 - transition / 2 || d.empty())
        return;
    std::vector<double> h(HALF + 1);
    double sum = 0;
    const double w0 = bessel_i0(BETA);
    for (int32_t k = 0; k <= HALF; ++k) {
        const double r = static_cast<double>(k) / HALF;
        const double window = bessel_i0(BETA * std::sqrt(1 - r * r)) / w0;
        const double sinc = k == 0 ? 2 * fc : std::sin(TWO_PI * fc * k) / (TWO_PI / 2 * k);
        h[static_cast<size_t>(k)] = sinc * window;
        sum += k == 0 ? h[0] : 2 * h[static_cast<size_t>(k)];
    }
    for (double& c : h)
        c /= sum;
    const auto n = static_cast<int64_t>(d.size());
    std::vector<double> padded(static_cast<size_t>(n + 2 * HALF), 0.0);
    for (int64_t i = 0; i < n; ++i)
        padded[static_cast<size_t>(i + HALF)] = d[static_cast<size_t>(i)];
    for (int64_t i = 0; i < n; ++i) {
        const double* centre = padded.data() + i + HALF;
        double acc = h[0] * centre[0];
        for (int32_t k = 1; k <= HALF; ++k)
            acc += h[static_cast<size_t>(k)] * (centre[k] + centre[-k]);
        d[static_cast<size_t>(i)] = acc;
    }
}

double band_edge(double root_hz, double top_hz) { return 21000.0 * root_hz / std::max(root_hz, top_hz); }

// Room past a loop end for every value the interpolation reads there, at increments
// up to this many frames (a key range's top at a quarter of the rate).
constexpr int32_t LOOP_TAIL = 32;

// --- Harmonic tones: an onset, then a loop that repeats seamlessly ------------------

constexpr int32_t TABLE_SIZE = 2048;

static const std::vector<double>& sine_cycle()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(TABLE_SIZE);
        for (int32_t i = 0; i < TABLE_SIZE; ++i)
            t[static_cast<size_t>(i)] = std::sin(TWO_PI * i / TABLE_SIZE);
        return t;
    }();
    return table;
}

// Phase offsets (table steps) of the harmonics, spread so that the peaks do not pile up.
static std::vector<int64_t> harmonic_phases(size_t count)
{
    std::vector<int64_t> offsets(count);
    for (size_t k = 0; k < count; ++k) {
        const auto h = static_cast<int64_t>(k) + 1;
        offsets[k] = (h * h * 397) % TABLE_SIZE;
    }
    return offsets;
}

// One period from harmonic amplitudes and phase offsets. With `drive`, the period is
// soft-clipped and then kept to the same harmonics, so that the distortion's new
// harmonics never pass the band edge.
static std::vector<double> period_table(const std::vector<double>& amps, const std::vector<int64_t>& offsets, double drive)
{
    const std::vector<double>& sine = sine_cycle();
    std::vector<double> t(TABLE_SIZE + 1, 0.0);
    for (size_t k = 0; k < amps.size(); ++k) {
        if (amps[k] == 0)
            continue;
        const int64_t h = static_cast<int64_t>(k) + 1;
        for (int64_t i = 0; i < TABLE_SIZE; ++i)
            t[static_cast<size_t>(i)] += amps[k] * sine[static_cast<size_t>((h * i + offsets[k]) % TABLE_SIZE)];
    }
    if (drive > 0) {
        std::vector<double> clipped(TABLE_SIZE);
        for (int64_t i = 0; i < TABLE_SIZE; ++i)
            clipped[static_cast<size_t>(i)] = std::tanh(t[static_cast<size_t>(i)] * drive);
        std::fill(t.begin(), t.end(), 0.0);
        for (size_t k = 0; k < amps.size(); ++k) {
            const int64_t h = static_cast<int64_t>(k) + 1;
            double s = 0, c = 0;
            for (int64_t i = 0; i < TABLE_SIZE; ++i) {
                s += clipped[static_cast<size_t>(i)] * sine[static_cast<size_t>((h * i) % TABLE_SIZE)];
                c += clipped[static_cast<size_t>(i)] * sine[static_cast<size_t>((h * i + TABLE_SIZE / 4) % TABLE_SIZE)];
            }
            s *= 2.0 / TABLE_SIZE, c *= 2.0 / TABLE_SIZE;
            for (int64_t i = 0; i < TABLE_SIZE; ++i)
                t[static_cast<size_t>(i)] += s * sine[static_cast<size_t>((h * i) % TABLE_SIZE)] +
                                             c * sine[static_cast<size_t>((h * i + TABLE_SIZE / 4) % TABLE_SIZE)];
        }
    }
    t[TABLE_SIZE] = t[0];
    return t;
}

// Cubic (four-point Lagrange) reading, so that the table's own steps stay some 80 dB
// below the highest harmonics instead of folding over as linear reading would.
static double read_table(const std::vector<double>& t, double phase)   // phase 0..1
{
    const double x = phase * TABLE_SIZE;
    const auto i = static_cast<size_t>(x);
    const double f = x - static_cast<double>(i);
    const double a = t[(i + TABLE_SIZE - 1) % TABLE_SIZE], b = t[i], c = t[i + 1], d = t[(i + 2) % TABLE_SIZE];
    return b + f * ((c - a) / 2 + f * ((2 * a - 5 * b + 4 * c - d) / 2 + f * ((3 * (b - c) + d - a) / 2)));
}

// A body's resonances and its top move with the note, three quarters as far in
// octaves. Held fixed in hertz, a sample's brightness in harmonics
// would step at every key range.
static double timbre_track(double root) { return std::pow(root / MIDDLE_C_HZ, 0.75); }

static std::vector<double> harmonic_amps(const ToneSpec& spec, double tilt, double root, double limit_hz)
{
    const int32_t count = std::clamp(static_cast<int32_t>(limit_hz / root), 1, 64);
    const double formant_hz = spec.formant_hz * timbre_track(root), rolloff_hz = spec.rolloff_hz * timbre_track(root);
    std::vector<double> amps(static_cast<size_t>(count));
    for (int32_t k = 1; k <= count; ++k) {
        double a;
        if (spec.registration != nullptr)
            a = k <= 9 ? spec.registration[k - 1] : 0.0;
        else
            a = std::pow(static_cast<double>(k), -tilt) * ((k % 2 == 0) ? spec.even : 1.0);
        if (spec.formant_gain > 0) {
            const double d = std::log2(k * root / formant_hz);
            a *= 1.0 + spec.formant_gain * std::exp(-d * d * 4.0);
        }
        if (spec.rolloff_hz > 0)
            a /= std::sqrt(1.0 + std::pow(k * root / rolloff_hz, 2.0 * spec.rolloff_order));
        // A pickup and a speaker do not move with the note, as a body's top does.
        if (spec.speaker_hz > 0)
            a /= std::sqrt(1.0 + std::pow(k * root / spec.speaker_hz, 8.0));
        amps[static_cast<size_t>(k - 1)] = a;
    }
    return amps;
}

// Harmonic amplitudes after `seconds` of a struck string's decay, against the fundamental's.
static std::vector<double> decayed(std::vector<double> amps, const ToneSpec& spec, double root, double seconds)
{
    for (size_t k = 1; k < amps.size(); ++k)
        amps[k] *= std::pow(10.0, -spec.partial_decay * (static_cast<double>(k) * root / 1000.0) * seconds / 20.0);
    return amps;
}

Wave harmonic_tone(const ToneSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    Wave w;
    // Every voice runs whole periods per loop, so neighbouring voices differ by at least
    // one period per loop. A chorus therefore sets the root's periods per loop from its
    // detune alone (one period more is the detune), the same at every root; the loop
    // grows as the root falls. Other tones keep the recipe's loop length.
    const bool chorus = spec.interval_count == 0 && spec.voices > 1;
    int64_t k_root;
    int32_t n;
    if (chorus) {
        k_root = std::max<int64_t>(1, std::llround(1.0 / (std::pow(2.0, spec.detune_cents / 1200.0) - 1.0)));
        n = std::max(64, static_cast<int32_t>(std::lround(static_cast<double>(k_root) * w.rate / nominal_hz)));
    } else {
        n = std::max(64, static_cast<int32_t>(spec.loop_seconds * w.rate));
        k_root = std::max<int64_t>(1, std::llround(nominal_hz * n / w.rate));
    }
    w.root_hz = static_cast<double>(k_root) * w.rate / n;
    // Chord voices play the same harmonics higher up: the highest one sets the limit.
    double spread = 1.0;
    for (int32_t v = 0; v < spec.interval_count; ++v)
        spread = std::max(spread, std::pow(2.0, spec.intervals[static_cast<size_t>(v)] / 1200.0));
    const double limit = std::min(0.45 * w.rate, 17000.0 * w.root_hz / std::max(top_hz, w.root_hz)) / spread;
    const std::vector<double> steady_amps = harmonic_amps(spec, spec.tilt, w.root_hz, limit);
    const std::vector<double> onset_amps = harmonic_amps(spec, spec.attack_tilt, w.root_hz, limit);
    const std::vector<int64_t> offsets = harmonic_phases(steady_amps.size());

    // The spectrum at key times: the onset's, the steady one at the end of the attack,
    // then, for struck strings, the steady one as its upper partials die away. The
    // last one holds through the loop.
    const int32_t attack = static_cast<int32_t>(spec.attack_seconds * w.rate);
    const bool decays = spec.partial_decay > 0 && spec.decay_seconds > 0;
    const int32_t decay = decays ? static_cast<int32_t>(spec.decay_seconds * w.rate) : 0;
    constexpr int32_t DECAY_STEPS = 6;
    std::vector<int32_t> key_frames = {0, attack};
    std::vector<std::vector<double>> key_amps = {onset_amps, decays ? decayed(steady_amps, spec, w.root_hz, spec.attack_seconds) : steady_amps};
    for (int32_t j = 1; decays && j <= DECAY_STEPS; ++j) {
        key_frames.push_back(attack + decay * j / DECAY_STEPS);
        key_amps.push_back(decayed(steady_amps, spec, w.root_hz, (attack + decay * j / DECAY_STEPS) / static_cast<double>(w.rate)));
    }
    // Detuned copies leave out the fundamental, which the voice on the root carries:
    // beating there would pump the whole level, while beating overtones only shimmer.
    std::vector<std::vector<double>> tables, side_tables;
    for (std::vector<double> a : key_amps) {
        tables.push_back(period_table(a, offsets, spec.drive));
        a[0] = 0;
        side_tables.push_back(period_table(a, offsets, spec.drive));
    }

    w.loop_start = attack + decay;
    w.loop_end = w.loop_start + n;
    if (decays) {
        w.level_from = attack;
        w.level_to = attack + static_cast<int32_t>(0.3 * w.rate);
    }
    const int32_t frames = w.loop_end + LOOP_TAIL;
    w.data.assign(static_cast<size_t>(frames), 0.0);

    // Voice v runs at a whole number of periods per loop, so every voice repeats exactly
    // at the loop end. Chorus voices stand one detune apart, one of them on the root
    // (three voices: flat, root, sharp; two: root and sharp, as two reeds are tuned).
    std::vector<int64_t> ks;
    for (int32_t v = 0; v < spec.interval_count; ++v)
        ks.push_back(std::llround(static_cast<double>(k_root) * std::pow(2.0, spec.intervals[static_cast<size_t>(v)] / 1200.0)));
    for (int32_t v = 0; v < (spec.interval_count > 0 ? 0 : spec.voices); ++v)
        ks.push_back(k_root + v - (spec.voices - 1) / 2);

    // The onset's glide ends at phase 0 at the loop start.
    std::vector<double> glide(static_cast<size_t>(std::max(attack, 1)), 0.0);
    double glided = 0;
    for (int32_t i = 0; i < attack && spec.bend_cents != 0; ++i) {
        const double x = static_cast<double>(i) / attack;
        glided += (std::pow(2.0, spec.bend_cents * (1.0 - x) * (1.0 - x) / 1200.0) - 1.0) * static_cast<double>(k_root) / n;
        glide[static_cast<size_t>(i)] = glided;
    }
    const int64_t origin = static_cast<int64_t>(n) * (w.loop_start / n + 1) - w.loop_start;

    size_t key = 0;
    for (int32_t i = 0; i < frames; ++i) {
        while (key + 1 < key_frames.size() && i >= key_frames[key + 1])
            ++key;
        const bool held = key + 1 >= key_frames.size();
        const double x = held ? 0.0 : static_cast<double>(i - key_frames[key]) / (key_frames[key + 1] - key_frames[key]);
        const double offset = i < attack && spec.bend_cents != 0 ? glide[static_cast<size_t>(i)] - glided : 0.0;
        double v = 0;
        for (size_t j = 0; j < ks.size(); ++j) {
            double phase = static_cast<double>(((i + origin) * ks[j]) % n) / n + offset;
            phase -= std::floor(phase);
            const bool side = spec.interval_count == 0 && ks[j] != k_root;
            const std::vector<std::vector<double>>& t = side ? side_tables : tables;
            const double s = read_table(t[key], phase);
            v += held ? s : s * (1.0 - x) + read_table(t[key + 1], phase) * x;
        }
        v /= std::sqrt(static_cast<double>(ks.size()));
        w.data[static_cast<size_t>(i)] = v;
    }
    if (spec.breath > 0) {
        // Breath that repeats with the loop: one loop's length of band-passed noise whose
        // head is crossfaded with what follows its end, so that it wraps without a seam;
        // the onset reads it from the same place in the cycle.
        const int32_t fade = n / 4;
        std::vector<double> air(static_cast<size_t>(n + fade), 0.0);
        Noise noise(seed ^ 0x5bd1e995u);
        Biquad f = make_filter(BANDPASS, spec.chiff_hz, 0.9, w.rate);
        for (int32_t i = -2048; i < n + fade; ++i) {
            const double v = f.run(noise.next());
            if (i >= 0)
                air[static_cast<size_t>(i)] = v;
        }
        band_limit(air, w.rate, std::min(band_edge(w.root_hz, top_hz), 3.0 * spec.chiff_hz));
        std::vector<double> cycle(air.begin(), air.begin() + n);
        for (int32_t i = 0; i < fade; ++i) {
            const double x = (i + 0.5) / fade;
            cycle[static_cast<size_t>(i)] = air[static_cast<size_t>(i)] * std::sqrt(x) + air[static_cast<size_t>(n + i)] * std::sqrt(1.0 - x);
        }
        double sum = 0, tone_sum = 0;
        for (const double v : cycle)
            sum += v * v;
        for (int32_t i = w.loop_start; i < w.loop_end; ++i)
            tone_sum += w.data[static_cast<size_t>(i)] * w.data[static_cast<size_t>(i)];
        const double gain = spec.breath * std::sqrt(tone_sum / std::max(1e-12, sum));
        for (int32_t i = 0; i < frames; ++i)
            w.data[static_cast<size_t>(i)] += gain * cycle[static_cast<size_t>(((i - w.loop_start) % n + n) % n)];
    }
    if (spec.chiff > 0 && attack > 0) {
        // A breath of band-passed noise over the onset, kept below the band edge and
        // within a few times its own centre, as a real one is.
        std::vector<double> chiff(static_cast<size_t>(attack), 0.0);
        Noise noise(seed);
        Biquad f = make_filter(BANDPASS, spec.chiff_hz, 1.2, w.rate);
        for (int32_t i = 0; i < attack; ++i) {
            const double t = static_cast<double>(i) / w.rate;
            chiff[static_cast<size_t>(i)] = spec.chiff * f.run(noise.next()) * std::exp(-t / spec.chiff_seconds) * (1.0 - static_cast<double>(i) / attack);
        }
        band_limit(chiff, w.rate, std::min(band_edge(w.root_hz, top_hz), 3.0 * spec.chiff_hz));
        for (int32_t i = 0; i < attack; ++i)
            w.data[static_cast<size_t>(i)] += chiff[static_cast<size_t>(i)];
    }
    return w;
}

// --- Plucked strings (Karplus-Strong), not looped ----------------------------------

// How long a string or bar sounds at `root_hz`, against its time at middle C: a
// higher one rings shorter, by half as much as its pitch rises (within limits, so
// that no sample grows without end at the bottom).
static double ring_scale(double root_hz, double exponent)
{
    return std::clamp(std::pow(MIDDLE_C_HZ / root_hz, exponent), 0.3, 1.6);
}

// The string's loss filter is a binomial of `order` (order 4: [1 4 6 4 1] / 16),
// blended with no filter for a fractional order: it damps each harmonic once per
// period, and a string an octave up has twice the periods per second at twice the
// frequencies, so at one order a high string would dull at once and a low one stay
// bright. The order falls as the cube of the pitch rises, so that every string loses
// its harmonics at the same pace. Its loss at the fundamental is made good by `damp`,
// so that the note rings its time at every root.
Wave pluck(const PluckSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    constexpr int32_t FIR_SPAN = 96;   // band_limit's half length
    Wave w;
    const double order = std::min(0.9 * w.rate / nominal_hz, 8.0 * std::pow(MIDDLE_C_HZ / nominal_hz, 2.0));
    const int32_t taps = 2 * static_cast<int32_t>(std::ceil(order / 2)) + 1;   // odd: a whole frame at the centre
    const int32_t centre = taps / 2;
    const int32_t delay = std::max(2, static_cast<int32_t>(std::lround(w.rate / nominal_hz - centre)));
    w.root_hz = static_cast<double>(w.rate) / (delay + centre);
    const double scale = ring_scale(w.root_hz, 0.5);
    const double ring = spec.ring_seconds * scale;
    std::vector<double> loss(static_cast<size_t>(taps), 0.0);
    double binomial = 1;
    for (int32_t k = 0; k < taps; ++k) {
        loss[static_cast<size_t>(k)] = binomial * std::pow(0.5, taps - 1);
        binomial = binomial * (taps - 1 - k) / (k + 1);
    }
    const double blend = order / (taps - 1);
    double at_root = 0;
    for (int32_t k = 0; k < taps; ++k) {
        double& l = loss[static_cast<size_t>(k)];
        l = blend * l + (k == centre ? 1.0 - blend : 0.0);
        at_root += l * std::cos(TWO_PI * w.root_hz * (k - centre) / w.rate);
    }
    const double damp = std::min(0.99999, std::pow(0.001, 1.0 / (w.root_hz * ring)) / at_root);
    const auto frames = static_cast<size_t>(std::min(spec.length_seconds * scale, ring * 1.2) * w.rate);
    // The excitation: one period of harmonics at random phases, falling above the
    // pick's brightness as a one-pole low-pass does (the same cut-off in hertz as at
    // 22050 Hz at middle C, moving with the note as a body's top does), combed by the
    // pick position, and kept below the band edge and the body's top, so that the
    // string never holds more. Its spectrum is smooth, not one draw of noise, so
    // that neighbouring samples sound alike.
    double cutoff = band_edge(w.root_hz, top_hz);
    if (spec.cutoff_hz > 0)
        cutoff = std::min(cutoff, spec.cutoff_hz * timbre_track(w.root_hz));
    Noise noise(seed);
    const double hz = -std::log(1.0 - spec.brightness) * 22050.0 / TWO_PI * timbre_track(w.root_hz);
    const double period_hz = static_cast<double>(w.rate) / delay;
    std::vector<double> raw(static_cast<size_t>(delay), 0.0);
    for (int32_t k = 1; k * period_hz < std::min(cutoff, 0.45 * w.rate); ++k) {
        const double amp = 1.0 / std::sqrt(1.0 + std::pow(k * period_hz / hz, 2.0));
        const double phase = TWO_PI * (noise.next() + 1.0) * 0.5;
        const double step = TWO_PI * k / delay;
        for (int32_t i = 0; i < delay; ++i)
            raw[static_cast<size_t>(i)] += amp * std::sin(step * i + phase);
    }
    // As loud as one period of the low-passed noise it stands for, so that the buzz's
    // threshold means the same at every root.
    const double c = 1.0 - std::exp(-TWO_PI * std::min(hz, 0.45 * w.rate) / w.rate);
    double sum = 0;
    for (const double e : raw)
        sum += e * e;
    const double gain = std::sqrt(c / (2.0 - c) / 3.0) / std::sqrt(std::max(1e-12, sum / delay));
    for (double& e : raw)
        e *= gain;
    const auto pick = static_cast<size_t>(std::max(1.0, spec.pick * delay));
    std::vector<double> excite(raw.size() + 2 * FIR_SPAN, 0.0);
    for (size_t i = 0; i < raw.size(); ++i)
        excite[i + FIR_SPAN] = raw[i] - (i >= pick ? raw[i - pick] : 0.0);
    band_limit(excite, w.rate, cutoff);

    std::vector<double> y(frames, 0.0);
    const auto d = static_cast<size_t>(delay);
    // The rattle sets in at a share of the pluck's own peak, the same at every root.
    double peak = 0;
    for (const double e : excite)
        peak = std::max(peak, std::fabs(e));
    const double buzz = spec.buzz * peak / 0.35;
    for (size_t i = 0; i < frames; ++i) {
        double v = i < excite.size() ? excite[i] : 0.0;
        for (size_t k = 0; k < loss.size() && i >= d + k; ++k)
            v += damp * loss[k] * y[i - d - k];
        if (buzz > 0 && v > buzz)
            v = buzz + (v - buzz) * 0.3;
        y[i] = v;
    }
    if (spec.radiation_hz > 0) {
        // The body, not the string, sets the top, fixed in hertz: the pick's snap on a
        // low string is no brighter up there than on a high one.
        Biquad body = make_filter(LOWPASS, spec.radiation_hz, 0.7071, w.rate);
        for (double& v : y)
            v = body.run(v);
    }
    band_limit(y, w.rate, cutoff);   // the rattle's new harmonics, and the excitation's edges
    double prev_in = 0, prev_out = 0;   // a DC blocker: the excitation's mean would thump
    for (double& v : y) {
        const double out = v - prev_in + 0.995 * prev_out;
        prev_in = v;
        prev_out = out;
        v = out;
    }
    fade_edges(y, w.rate, 0.0, 0.02);
    w.data = std::move(y);
    return w;
}

// --- Struck bars and bells: inharmonic partials that each decay, not looped ---------

Wave mallet(const MalletSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    Wave w;
    w.rate = spec.rate;
    w.root_hz = nominal_hz;
    const double scale = ring_scale(nominal_hz, spec.ring_pitch);
    const auto frames = static_cast<size_t>(spec.length_seconds * scale * w.rate);
    w.data.assign(frames, 0.0);
    for (const Partial& p : spec.partials) {
        if (p.ratio * top_hz > 0.45 * SAMPLE_RATE || p.ratio * nominal_hz > 0.45 * w.rate)
            continue;
        const double decay = std::pow(0.001, 1.0 / (w.rate * spec.ring_seconds * scale / std::pow(p.ratio, spec.slope)));
        const double step = TWO_PI * p.ratio * nominal_hz / w.rate;
        double c = std::cos(step), s = std::sin(step), re = 1, im = 0, a = p.amp;
        for (size_t i = 0; i < frames; ++i) {
            w.data[i] += a * im;
            const double r2 = re * c - im * s;
            im = re * s + im * c;
            re = r2;
            a *= decay;
        }
    }
    Noise noise(seed);
    Biquad f = make_filter(BANDPASS, std::min(nominal_hz * 6, 0.4 * w.rate), 0.8, w.rate);
    const auto click_frames = std::min(frames, static_cast<size_t>(0.01 * w.rate));
    std::vector<double> click(click_frames);
    for (size_t i = 0; i < click_frames; ++i)
        click[i] = spec.click * f.run(noise.next()) * (1.0 - static_cast<double>(i) / click_frames);
    band_limit(click, w.rate, band_edge(nominal_hz, top_hz));
    for (size_t i = 0; i < click_frames; ++i)
        w.data[i] += click[i];
    fade_edges(w.data, w.rate, 0.0005, 0.03);
    return w;
}

// --- Drums and noises --------------------------------------------------------------

// Six detuned squares, each summed from its odd harmonics below `limit_hz`, so that the
// metal's ring stays in the band instead of folding back as a flat hiss.
static std::vector<double> metal_squares(double hz, size_t frames, double rate, double limit_hz)
{
    static constexpr double METAL_RATIOS[6] = {1.0, 1.342, 1.2312, 1.6532, 1.9523, 2.1523};
    struct Rotor {
        double c, s, re, im, amp;
    };
    std::vector<Rotor> rotors;
    for (const double ratio : METAL_RATIOS)
        for (int32_t h = 1; h * hz * ratio < limit_hz; h += 2) {
            const double step = TWO_PI * h * hz * ratio / rate;
            rotors.push_back({std::cos(step), std::sin(step), 1.0, 0.0, 4.0 / (3.141592653589793 * h)});
        }
    std::vector<double> m(frames, 0.0);
    for (Rotor& r : rotors)
        for (size_t i = 0; i < frames; ++i) {
            m[i] += r.amp * r.im;
            const double re = r.re * r.c - r.im * r.s;
            r.im = r.re * r.s + r.im * r.c;
            r.re = re;
        }
    return m;
}

Wave drum(const DrumSpec& spec, double root_hz, double top_hz, uint32_t seed)
{
    Wave w;
    w.rate = spec.rate;
    const auto frames = static_cast<size_t>(spec.length_seconds * w.rate);
    w.data.assign(frames, 0.0);
    Noise noise(seed);
    Biquad band = make_filter(spec.noise.kind, spec.noise.hz, spec.noise.q, w.rate);
    Biquad band2 = make_filter(spec.noise.kind, spec.noise.hz, spec.noise.q, w.rate);
    Biquad metal_hp = make_filter(HIGHPASS, 6000, 0.7, w.rate);
    // A cymbal's plate radiates little above a dozen kilohertz: its wash falls away there.
    Biquad air1 = make_filter(LOWPASS, spec.air_hz, 0.7, w.rate);
    Biquad air2 = make_filter(LOWPASS, spec.air_hz, 0.7, w.rate);
    const std::vector<double> metal = spec.metal_amp != 0
        ? metal_squares(spec.metal_hz, frames, w.rate, std::min(19000.0, band_edge(root_hz, top_hz)))
        : std::vector<double>();
    double phase1 = 0, phase2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / w.rate;
        const double td = std::max(0.0, t - spec.hold_seconds);
        double v = 0;
        for (const auto* sw : {&spec.body, &spec.overtone}) {
            if (sw->amp == 0)
                continue;
            const double g = std::min(1.0, t / sw->glide_seconds);
            double hz = sw->start_hz + (sw->end_hz - sw->start_hz) * (1.0 - (1.0 - g) * (1.0 - g));
            if (spec.vibrato_cents != 0)
                hz *= std::pow(2.0, spec.vibrato_cents / 1200.0 * std::sin(TWO_PI * spec.vibrato_hz * t));
            double& phase = sw == &spec.body ? phase1 : phase2;
            phase += hz / w.rate;
            phase -= std::floor(phase);
            v += sw->amp * std::sin(TWO_PI * phase) * std::exp(-td / sw->decay_seconds);
        }
        double wash = 0;
        if (spec.noise.amp != 0) {
            double env = std::exp(-td / spec.noise.decay_seconds);
            if (spec.noise.attack_seconds > 0)
                env *= std::min(1.0, t / spec.noise.attack_seconds);
            if (spec.bursts > 1) {
                const double slot = t / spec.burst_spacing;
                const auto index = static_cast<int32_t>(slot);
                const double within = (slot - index) * spec.burst_spacing;
                env = index < spec.bursts - 1 ? std::exp(-within / 0.004) * 0.8
                                              : std::exp(-(t - (spec.bursts - 1) * spec.burst_spacing) / spec.noise.decay_seconds);
            }
            wash += spec.noise.amp * env * band2.run(band.run(noise.next()));
        }
        if (spec.metal_amp != 0)
            wash += spec.metal_amp * metal_hp.run(metal[i]) * std::exp(-t / spec.metal_decay);
        if (spec.air_hz > 0)
            wash = air2.run(air1.run(wash));
        w.data[i] = v + wash;
    }
    if (top_hz > root_hz)
        band_limit(w.data, w.rate, band_edge(root_hz, top_hz));
    if (spec.top_hz > 0) {
        std::vector<double> below = w.data;
        band_limit(below, w.rate, spec.top_hz);
        const double kept = std::pow(10.0, spec.top_db / 20.0);
        for (size_t i = 0; i < frames; ++i)
            w.data[i] = below[i] + kept * (w.data[i] - below[i]);
    }
    fade_edges(w.data, w.rate, 0.0005, std::min(0.05, spec.length_seconds * 0.2));
    w.root_hz = root_hz;
    return w;
}

// The flattest frame near `around`: the smallest steps into and out of it.
static int32_t flat_frame(const std::vector<double>& d, int32_t around, int32_t reach)
{
    int32_t best = around;
    double best_slope = 1e300;
    for (int32_t i = std::max(1, around - reach); i <= around + reach && i + 1 < static_cast<int32_t>(d.size()); ++i) {
        const double slope = std::max(std::fabs(d[static_cast<size_t>(i)] - d[static_cast<size_t>(i - 1)]),
                                      std::fabs(d[static_cast<size_t>(i + 1)] - d[static_cast<size_t>(i)]));
        if (slope < best_slope)
            best_slope = slope, best = i;
    }
    return best;
}

Wave texture(const TextureSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    Wave w;
    w.root_hz = nominal_hz;
    const auto frames = static_cast<size_t>(spec.seconds * w.rate);
    w.data.assign(frames, 0.0);
    Noise noise(seed);
    Biquad f1 = make_filter(spec.kind, spec.hz, spec.q, w.rate);
    Biquad f2 = make_filter(spec.kind, spec.hz, spec.q, w.rate);
    Biquad grain_filter = make_filter(BANDPASS, 1500, 0.8, w.rate);
    double grain_env = 0, phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / w.rate;
        const double x = static_cast<double>(i) / frames;
        double env = 1.0;
        if (spec.swell_cycles > 0)
            env *= 0.55 - 0.45 * std::cos(TWO_PI * spec.swell_cycles * x);
        if (spec.pulse_hz > 0)
            env *= 0.25 + 0.75 * std::pow(0.5 + 0.5 * std::cos(TWO_PI * spec.pulse_hz * t), 4.0);
        double v = f2.run(f1.run(noise.next())) * env;
        if (spec.grains > 0) {
            if ((noise.next() + 1.0) * 0.5 < spec.grains / w.rate)
                grain_env = 0.5 + 0.5 * (noise.next() + 1.0) * 0.5;
            grain_env *= 0.9985;
            v = v * 0.3 + grain_filter.run(noise.next()) * grain_env;
        }
        if (spec.tone > 0) {
            phase += nominal_hz / w.rate;
            phase -= std::floor(phase);
            v += spec.tone * std::sin(TWO_PI * phase);
        }
        w.data[i] = v;
    }
    band_limit(w.data, w.rate, band_edge(nominal_hz, top_hz));
    fade_edges(w.data, w.rate, 0.02, 0.0);
    // Turns at the flattest frames near a fifth of the way in and near the end; past
    // the end, the mirror image that the turn plays.
    const auto last = static_cast<int32_t>(frames) - 1;
    w.loop_start = flat_frame(w.data, last / 5, 400);
    w.loop_end = flat_frame(w.data, last - 400, 399);
    w.data.resize(static_cast<size_t>(w.loop_end + 1));
    for (int32_t j = 1; j <= LOOP_TAIL; ++j)
        w.data.push_back(w.data[static_cast<size_t>(w.loop_end - j)]);
    return w;
}
