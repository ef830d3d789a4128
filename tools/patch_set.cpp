#include "tools/patch_set.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "records/instrument.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr int32_t MELODIC_RATE = 22050;
constexpr double FULL_SCALE = 1015808.0;   // envelope level at full loudness

double note_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }
int32_t millihertz(double hz) { return static_cast<int32_t>(std::lround(hz * 1000.0)); }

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

enum FilterKind : int32_t { LOWPASS = 0, HIGHPASS = 1, BANDPASS = 2 };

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

// --- Envelopes -------------------------------------------------------------------

struct Stage {
    double level;     // 0..1 of full loudness
    double seconds;   // time to reach it from the previous stage's level
};

struct Envelope {
    std::array<Stage, 5> stages;   // 0-2 attack and decay, 3-4 release
    bool sustain;                  // hold after stage 2 until the key is let go
};

double level_units(uint8_t b) { return static_cast<double>((16 + (b & 15)) << (b >> 4)); }

uint8_t level_byte(double level)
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
uint8_t rate_byte(double from, double to, double seconds)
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
    for (size_t k = 0; k < 5; ++k) {
        const uint8_t offset = level_byte(envelope.stages[k].level);
        sample.envelope_offsets[k] = offset;
        sample.envelope_rates[k] = rate_byte(current, level_units(offset), envelope.stages[k].seconds);
        current = level_units(offset);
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

// Runs to silence whether or not the key is held.
Envelope free_decay(double attack, double level1, double time1, double time_to_silence)
{
    return {{{{1.0, attack}, {level1, time1}, {level1 * 0.3, time_to_silence * 0.5},
              {0.02, time_to_silence * 0.4}, {0.0, time_to_silence * 0.1}}}, false};
}

// --- Waves and their storage -----------------------------------------------------

struct Wave {
    std::vector<double> data;
    int32_t loop_start = 0;   // frames; a loop when loop_end > loop_start
    int32_t loop_end = 0;
    int32_t rate = MELODIC_RATE;
    double root_hz = 261.6255653005986;
};

enum Format : int32_t { S16 = 0, U16 = 1, S8 = 2, U8 = 3 };

// Scales a wave to the stored level: a peak of `peak` of full scale, lowered further
// when the wave's RMS would pass `rms`, so bright and dull sounds come out alike.
PatchSample store(const Wave& w, Format format, double peak, double rms, uint8_t modes)
{
    double max_abs = 1e-12, sum = 0;
    const size_t from = w.loop_end > w.loop_start ? static_cast<size_t>(w.loop_start) : 0;
    const size_t to = w.loop_end > w.loop_start ? static_cast<size_t>(w.loop_end) : w.data.size();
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

void fade_edges(std::vector<double>& d, int32_t rate, double in_seconds, double out_seconds)
{
    const size_t in = std::min(d.size(), static_cast<size_t>(in_seconds * rate));
    const size_t out = std::min(d.size(), static_cast<size_t>(out_seconds * rate));
    for (size_t i = 0; i < in; ++i)
        d[i] *= static_cast<double>(i) / static_cast<double>(in);
    for (size_t i = 0; i < out; ++i)
        d[d.size() - 1 - i] *= static_cast<double>(i) / static_cast<double>(out);
}

// --- Harmonic tones: an onset, then a loop that repeats seamlessly ------------------

constexpr int32_t TABLE_SIZE = 2048;

const std::vector<double>& sine_cycle()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(TABLE_SIZE);
        for (int32_t i = 0; i < TABLE_SIZE; ++i)
            t[static_cast<size_t>(i)] = std::sin(TWO_PI * i / TABLE_SIZE);
        return t;
    }();
    return table;
}

// One period from harmonic amplitudes; phases spread so the peaks do not pile up.
std::vector<double> period_table(const std::vector<double>& amps)
{
    const std::vector<double>& sine = sine_cycle();
    std::vector<double> t(TABLE_SIZE + 1, 0.0);
    for (size_t k = 0; k < amps.size(); ++k) {
        if (amps[k] == 0)
            continue;
        const int64_t h = static_cast<int64_t>(k) + 1;
        const int64_t offset = (h * h * 397) % TABLE_SIZE;
        for (int64_t i = 0; i < TABLE_SIZE; ++i)
            t[static_cast<size_t>(i)] += amps[k] * sine[static_cast<size_t>((h * i + offset) % TABLE_SIZE)];
    }
    t[TABLE_SIZE] = t[0];
    return t;
}

double read_table(const std::vector<double>& t, double phase)   // phase 0..1
{
    const double x = phase * TABLE_SIZE;
    const auto i = static_cast<size_t>(x);
    const double f = x - static_cast<double>(i);
    return t[i] + (t[i + 1] - t[i]) * f;
}

struct ToneSpec {
    double tilt = 1.0;            // harmonic k has amplitude k^-tilt
    double attack_tilt = 0.7;     // spectrum at the onset, faded into the steady one
    double even = 1.0;            // weight of even harmonics
    double formant_hz = 0;        // a resonance that boosts harmonics near it
    double formant_gain = 0;
    const double* registration = nullptr;   // explicit harmonic amplitudes, 9 entries
    int32_t voices = 1;           // detuned copies (chorus)
    double detune_cents = 0;
    double attack_seconds = 0.06;
    double chiff = 0;             // noise burst at the onset
    double chiff_hz = 3000;
    double chiff_seconds = 0.05;
    double bend_cents = 0;        // onset pitch offset, gliding to 0
    double drive = 0;             // soft clipping, for distorted sounds
    std::array<double, 4> intervals{};   // cents above the root of each voice, for chords
    int32_t interval_count = 0;          // 0: the voices are detuned copies instead
    double loop_seconds = 0.15;
    bool pingpong = false;
};

std::vector<double> harmonic_amps(const ToneSpec& spec, double tilt, double root, double limit_hz)
{
    const int32_t count = std::clamp(static_cast<int32_t>(limit_hz / root), 1, 64);
    std::vector<double> amps(static_cast<size_t>(count));
    for (int32_t k = 1; k <= count; ++k) {
        double a;
        if (spec.registration != nullptr)
            a = k <= 9 ? spec.registration[k - 1] : 0.0;
        else
            a = std::pow(static_cast<double>(k), -tilt) * ((k % 2 == 0) ? spec.even : 1.0);
        if (spec.formant_gain > 0) {
            const double d = std::log2(k * root / spec.formant_hz);
            a *= 1.0 + spec.formant_gain * std::exp(-d * d * 4.0);
        }
        amps[static_cast<size_t>(k - 1)] = a;
    }
    return amps;
}

// `top_hz` is the highest note the sample plays: harmonics stay below the output's
// band there and below the sample's own Nyquist frequency.
Wave harmonic_tone(const ToneSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    Wave w;
    const int32_t n = std::max(64, static_cast<int32_t>(spec.loop_seconds * w.rate));
    const int64_t k_root = std::max<int64_t>(1, std::llround(nominal_hz * n / w.rate));
    w.root_hz = static_cast<double>(k_root) * w.rate / n;
    const double limit = std::min(0.45 * w.rate, 17000.0 * w.root_hz / std::max(top_hz, w.root_hz));
    std::vector<double> steady_amps = harmonic_amps(spec, spec.tilt, w.root_hz, limit);
    std::vector<double> onset_amps = harmonic_amps(spec, spec.attack_tilt, w.root_hz, limit);
    const std::vector<double> steady = period_table(steady_amps);
    const std::vector<double> onset = period_table(onset_amps);
    // Detuned copies leave out the fundamental: beating there would pump the whole
    // level, while beating overtones only shimmer.
    steady_amps[0] = onset_amps[0] = 0;
    const std::vector<double> steady_side = period_table(steady_amps);
    const std::vector<double> onset_side = period_table(onset_amps);

    const int32_t attack = static_cast<int32_t>(spec.attack_seconds * w.rate);
    w.loop_start = attack;
    w.loop_end = attack + n;
    w.data.assign(static_cast<size_t>(w.loop_end), 0.0);

    // Voice v runs at k_root + bins[v] whole periods per loop, so every voice repeats
    // exactly at the loop end.
    std::vector<int64_t> ks;
    const double bin_cents = 1200.0 * std::log2(1.0 + 1.0 / static_cast<double>(k_root));
    for (int32_t v = 0; v < spec.interval_count; ++v)
        ks.push_back(std::llround(static_cast<double>(k_root) * std::pow(2.0, spec.intervals[static_cast<size_t>(v)] / 1200.0)));
    for (int32_t v = 0; v < (spec.interval_count > 0 ? 0 : spec.voices); ++v) {
        const double centre = v - (spec.voices - 1) / 2.0;
        int64_t bins = std::llround(centre * spec.detune_cents / bin_cents);
        if (spec.voices > 1 && centre != 0 && bins == 0)
            bins = centre > 0 ? 1 : -1;
        ks.push_back(k_root + bins);
    }

    Noise noise(seed);
    Biquad chiff_filter = make_filter(BANDPASS, spec.chiff_hz, 1.2, w.rate);
    double glide_offset = 0;   // periods the glide has added, constant once it ends
    for (int32_t i = 0; i < w.loop_end; ++i) {
        const double x = attack > 0 ? std::min(1.0, static_cast<double>(i) / attack) : 1.0;
        if (i < attack && spec.bend_cents != 0) {
            const double cents = spec.bend_cents * (1.0 - x) * (1.0 - x);
            glide_offset += (std::pow(2.0, cents / 1200.0) - 1.0) * static_cast<double>(k_root) / n;
        }
        double v = 0;
        for (size_t j = 0; j < ks.size(); ++j) {
            double phase = static_cast<double>((static_cast<int64_t>(i) * ks[j]) % n) / n + glide_offset;
            phase -= std::floor(phase);
            const bool side = spec.interval_count == 0 && ks[j] != k_root;
            const std::vector<double>& a = side ? steady_side : steady;
            const std::vector<double>& b = side ? onset_side : onset;
            const double s = read_table(a, phase);
            v += x >= 1.0 ? s : s * x + read_table(b, phase) * (1.0 - x);
        }
        v /= std::sqrt(static_cast<double>(ks.size()));
        if (spec.drive > 0)
            v = std::tanh(v * spec.drive);
        if (spec.chiff > 0 && i < attack) {
            const double t = static_cast<double>(i) / w.rate;
            v += spec.chiff * chiff_filter.run(noise.next()) * std::exp(-t / spec.chiff_seconds) * (1.0 - x);
        }
        w.data[static_cast<size_t>(i)] = v;
    }
    return w;
}

// --- Plucked strings (Karplus-Strong), not looped ----------------------------------

struct PluckSpec {
    double ring_seconds = 1.5;    // time to fall by 60 dB at the root
    double brightness = 0.6;      // 0 dull .. 1 bright excitation
    double stretch = 0.5;         // loss filter weight; 0.5 is the plain average
    double length_seconds = 1.2;
    double pick = 0.13;           // pluck position along the string
    double buzz = 0;              // sitar-like rattle
};

Wave pluck(const PluckSpec& spec, double nominal_hz, uint32_t seed)
{
    Wave w;
    const int32_t delay = std::max(2, static_cast<int32_t>(std::lround(w.rate / nominal_hz - (1.0 - spec.stretch))));
    w.root_hz = w.rate / (delay + (1.0 - spec.stretch));
    const double damp = std::pow(0.001, 1.0 / (w.root_hz * spec.ring_seconds));
    const auto frames = static_cast<size_t>(std::min(spec.length_seconds, spec.ring_seconds * 1.2) * w.rate);
    std::vector<double> y(frames + 1, 0.0);
    Noise noise(seed);
    double lp = 0;
    std::vector<double> excite(static_cast<size_t>(delay));
    for (double& e : excite) {
        lp += spec.brightness * (noise.next() - lp);
        e = lp;
    }
    const auto pick = static_cast<size_t>(std::max(1.0, spec.pick * delay));
    for (size_t i = 0; i < frames; ++i) {
        double v;
        if (i < excite.size())
            v = excite[i] - (i >= pick ? excite[i - pick] : 0.0);
        else
            v = damp * (spec.stretch * y[i - static_cast<size_t>(delay)] +
                        (1.0 - spec.stretch) * (i > static_cast<size_t>(delay) ? y[i - static_cast<size_t>(delay) - 1] : 0.0));
        if (spec.buzz > 0 && v > spec.buzz)
            v = spec.buzz + (v - spec.buzz) * 0.3;
        y[i] = v;
    }
    y.pop_back();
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

struct Partial {
    double ratio, amp;
};

struct MalletSpec {
    std::vector<Partial> partials;
    double ring_seconds = 1.0;    // 60 dB decay of the lowest partial
    double slope = 0.7;           // higher partials decay faster: ring / ratio^slope
    double click = 0.2;
    double length_seconds = 1.2;
    int32_t rate = MELODIC_RATE;
};

Wave mallet(const MalletSpec& spec, double nominal_hz, double top_hz, uint32_t seed)
{
    Wave w;
    w.rate = spec.rate;
    w.root_hz = nominal_hz;
    const auto frames = static_cast<size_t>(spec.length_seconds * w.rate);
    w.data.assign(frames, 0.0);
    for (const Partial& p : spec.partials) {
        if (p.ratio * top_hz > 0.45 * 44100 || p.ratio * nominal_hz > 0.45 * w.rate)
            continue;
        const double decay = std::pow(0.001, 1.0 / (w.rate * spec.ring_seconds / std::pow(p.ratio, spec.slope)));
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
    for (size_t i = 0; i < click_frames; ++i)
        w.data[i] += spec.click * f.run(noise.next()) * (1.0 - static_cast<double>(i) / click_frames);
    fade_edges(w.data, w.rate, 0.0005, 0.03);
    return w;
}

// --- Drums and noises --------------------------------------------------------------

struct Sweep {
    double start_hz = 0, end_hz = 0, glide_seconds = 0.05, decay_seconds = 0.2, amp = 0;
};

struct NoiseBand {
    FilterKind kind = BANDPASS;
    double hz = 1000, q = 0.7, decay_seconds = 0.1, amp = 0, attack_seconds = 0;
};

struct DrumSpec {
    Sweep body, overtone;
    NoiseBand noise;
    double metal_hz = 0, metal_decay = 0.1, metal_amp = 0;   // six detuned squares
    int32_t bursts = 1;                                      // claps, guiro, rattles
    double burst_spacing = 0.01;
    double length_seconds = 0.5;
    int32_t rate = MELODIC_RATE;
    double vibrato_hz = 0, vibrato_cents = 0;               // whistles
    double hold_seconds = 0;                                 // whistles, cuica: flat before the decay
};

Wave drum(const DrumSpec& spec, uint32_t seed)
{
    Wave w;
    w.rate = spec.rate;
    const auto frames = static_cast<size_t>(spec.length_seconds * w.rate);
    w.data.assign(frames, 0.0);
    Noise noise(seed);
    Biquad band = make_filter(spec.noise.kind, spec.noise.hz, spec.noise.q, w.rate);
    Biquad band2 = make_filter(spec.noise.kind, spec.noise.hz, spec.noise.q, w.rate);
    Biquad metal_hp = make_filter(HIGHPASS, 6000, 0.7, w.rate);
    static constexpr double METAL_RATIOS[6] = {1.0, 1.342, 1.2312, 1.6532, 1.9523, 2.1523};
    double phase1 = 0, phase2 = 0;
    std::array<double, 6> metal_phase{};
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
            v += spec.noise.amp * env * band2.run(band.run(noise.next()));
        }
        if (spec.metal_amp != 0) {
            double m = 0;
            for (size_t k = 0; k < 6; ++k) {
                metal_phase[k] += spec.metal_hz * METAL_RATIOS[k] / w.rate;
                metal_phase[k] -= std::floor(metal_phase[k]);
                m += metal_phase[k] < 0.5 ? 1.0 : -1.0;
            }
            v += spec.metal_amp * metal_hp.run(m) * std::exp(-t / spec.metal_decay);
        }
        w.data[i] = v;
    }
    fade_edges(w.data, w.rate, 0.0005, std::min(0.05, spec.length_seconds * 0.2));
    return w;
}

struct TextureSpec {
    FilterKind kind = BANDPASS;
    double hz = 1000, q = 0.7;
    double swell_cycles = 0;      // slow loudness waves across the loop
    double pulse_hz = 0;          // fast loudness pulses (rotor blades)
    double grains = 0;            // random claps per second
    double seconds = 1.0;
    double tone = 0;              // a root sine under the noise, so the key is heard
};

// Noise that sustains: looped, its root a plain reference for the key.
Wave texture(const TextureSpec& spec, double nominal_hz, uint32_t seed)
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
    fade_edges(w.data, w.rate, 0.02, 0.0);
    w.loop_start = static_cast<int32_t>(frames / 5);
    w.loop_end = static_cast<int32_t>(frames) - 1;
    return w;
}

// --- The programs ------------------------------------------------------------------

enum Kind : int32_t { TONE = 0, PLUCK = 1, MALLET = 2, DRUMLIKE = 3, TEXTURE = 4 };

struct Program {
    const char* name;
    Kind kind;
    Envelope envelope;
    ToneSpec tone{};
    PluckSpec pluck_spec{};
    MalletSpec mallet_spec{};
    DrumSpec drum_spec{};
    TextureSpec texture_spec{};
    int32_t ranges = 3;           // samples over the keyboard
    int32_t low_note = 24, high_note = 108;
    Format format = S16;
    int32_t amp = 100;            // loudness in the configuration
    int32_t fixed_note = -1;      // note= in the configuration
    bool reverse = false;         // stored backwards, played forwards
    bool envelope_off = false;    // plays its data as they are
    std::array<uint8_t, 3> tremolo{};   // sweep, rate, depth
    std::array<uint8_t, 3> vibrato{};
};

// Registrations of nine drawbars: 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1'
// given as amplitudes of harmonics 1..9 (the sub-octave folded into the fundamental).
constexpr double DRAWBAR_FULL[9] = {1.0, 0.8, 0.6, 0.7, 0.3, 0.5, 0.2, 0.4, 0.3};
constexpr double DRAWBAR_JAZZ[9] = {1.0, 0.9, 0.7, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
constexpr double DRAWBAR_ROCK[9] = {1.0, 0.7, 0.8, 0.6, 0.0, 0.5, 0.0, 0.3, 0.4};
constexpr double PIPE_ORGAN[9] = {1.0, 0.6, 0.45, 0.5, 0.2, 0.35, 0.1, 0.3, 0.15};
constexpr double EPIANO[9] = {1.0, 0.35, 0.08, 0.2, 0.02, 0.01, 0.05, 0.0, 0.0};
constexpr double FLUTE[9] = {1.0, 0.25, 0.1, 0.04, 0.02, 0.0, 0.0, 0.0, 0.0};
constexpr double OCARINA[9] = {1.0, 0.05, 0.02, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
constexpr double CALLIOPE[9] = {1.0, 0.5, 0.35, 0.2, 0.1, 0.05, 0.0, 0.0, 0.0};

ToneSpec tone(double tilt, double attack_tilt, double attack_seconds)
{
    ToneSpec t;
    t.tilt = tilt;
    t.attack_tilt = attack_tilt;
    t.attack_seconds = attack_seconds;
    return t;
}

ToneSpec with(ToneSpec t, void (*edit)(ToneSpec&))
{
    edit(t);
    return t;
}

Program tone_program(const char* name, const Envelope& e, const ToneSpec& t, int32_t amp = 100)
{
    Program p{.name = name, .kind = TONE, .envelope = e};
    p.tone = t;
    p.amp = amp;
    return p;
}

Program pluck_program(const char* name, const Envelope& e, const PluckSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = PLUCK, .envelope = e};
    p.pluck_spec = s;
    p.amp = amp;
    return p;
}

Program mallet_program(const char* name, const Envelope& e, const MalletSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = MALLET, .envelope = e};
    p.mallet_spec = s;
    p.amp = amp;
    return p;
}

Program drum_program(const char* name, const Envelope& e, const DrumSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = DRUMLIKE, .envelope = e};
    p.drum_spec = s;
    p.ranges = 1;
    p.amp = amp;
    return p;
}

Program texture_program(const char* name, const Envelope& e, const TextureSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = TEXTURE, .envelope = e};
    p.texture_spec = s;
    p.ranges = 1;
    p.amp = amp;
    return p;
}

std::vector<Program> melodic_programs()
{
    const Envelope piano = decaying(0.004, 0.55, 0.35, 0.08, 5.0, 0.25);
    const Envelope epiano_env = decaying(0.003, 0.6, 0.4, 0.08, 4.0, 0.3);
    const Envelope harpsi = decaying(0.002, 0.6, 0.2, 0.05, 2.5, 0.12);
    const Envelope ring = decaying(0.001, 1.0, 0.0, 0.6, 1.5, 0.15);   // for data that decay by themselves
    const Envelope bars = free_decay(0.001, 0.6, 0.3, 1.5);
    const Envelope organ = sustained(0.008, 0.9, 0.05, 0.06);
    const Envelope guitar = decaying(0.002, 0.5, 0.2, 0.04, 2.5, 0.12);
    const Envelope dist_guitar = decaying(0.003, 0.8, 0.3, 0.5, 4.0, 0.1);
    const Envelope bass = decaying(0.003, 0.6, 0.25, 0.15, 3.0, 0.08);
    const Envelope synth_bass = decaying(0.002, 0.6, 0.3, 0.25, 1.5, 0.05);
    const Envelope strings = {{{{0.9, 0.35}, {0.8, 0.3}, {0.8, 0.0}, {0.0, 0.35}, {0.0, 0.0}}}, true};
    const Envelope slow_strings = {{{{0.9, 0.6}, {0.85, 0.3}, {0.85, 0.0}, {0.0, 0.5}, {0.0, 0.0}}}, true};
    const Envelope pad = {{{{0.85, 0.9}, {0.8, 0.5}, {0.8, 0.0}, {0.0, 0.8}, {0.0, 0.0}}}, true};
    const Envelope choir = {{{{0.9, 0.25}, {0.85, 0.2}, {0.85, 0.0}, {0.0, 0.3}, {0.0, 0.0}}}, true};
    const Envelope brass = sustained(0.04, 0.75, 0.2, 0.12);
    const Envelope reed = sustained(0.03, 0.8, 0.15, 0.08);
    const Envelope pipe = sustained(0.05, 0.8, 0.1, 0.1);
    const Envelope lead = sustained(0.005, 0.85, 0.1, 0.06);
    const Envelope hit = free_decay(0.002, 0.7, 0.15, 0.8);
    const Envelope swell_hit = sustained(0.001, 1.0, 0.0, 0.2);

    ToneSpec honky = tone(1.1, 0.6, 0.08);
    honky.voices = 2, honky.detune_cents = 12, honky.loop_seconds = 0.5;
    ToneSpec warm_pad = tone(1.6, 2.5, 0.3);
    warm_pad.voices = 3, warm_pad.detune_cents = 7, warm_pad.loop_seconds = 0.9, warm_pad.pingpong = true;
    ToneSpec string_ens = tone(1.15, 1.8, 0.2);
    string_ens.voices = 3, string_ens.detune_cents = 6, string_ens.loop_seconds = 0.8;
    string_ens.formant_hz = 2500, string_ens.formant_gain = 1.5;
    ToneSpec solo_string = tone(1.05, 1.6, 0.12);
    solo_string.formant_hz = 2800, solo_string.formant_gain = 2.0, solo_string.loop_seconds = 0.2;
    ToneSpec voice_aah = tone(1.4, 2.0, 0.15);
    voice_aah.formant_hz = 800, voice_aah.formant_gain = 6, voice_aah.voices = 3, voice_aah.detune_cents = 9;
    voice_aah.loop_seconds = 0.8;
    ToneSpec voice_ooh = voice_aah;
    voice_ooh.formant_hz = 350, voice_ooh.tilt = 2.0;
    ToneSpec brass_tone = tone(0.9, 1.8, 0.06);
    brass_tone.formant_hz = 1200, brass_tone.formant_gain = 3, brass_tone.bend_cents = -40;
    ToneSpec brass_section = brass_tone;
    brass_section.voices = 3, brass_section.detune_cents = 8, brass_section.loop_seconds = 0.6;
    ToneSpec reed_tone = tone(0.8, 1.2, 0.05);
    reed_tone.formant_hz = 1500, reed_tone.formant_gain = 2.5, reed_tone.chiff = 0.15, reed_tone.chiff_hz = 2500;
    ToneSpec clarinet = reed_tone;
    clarinet.even = 0.12, clarinet.tilt = 1.1;
    ToneSpec flute = tone(1.0, 1.0, 0.08);
    flute.registration = FLUTE, flute.chiff = 0.35, flute.chiff_hz = 2200, flute.chiff_seconds = 0.06;
    ToneSpec square = tone(1.0, 0.9, 0.01);
    square.even = 0.0;
    ToneSpec saw = tone(1.0, 0.9, 0.01);
    ToneSpec organ_full = tone(1, 1, 0.01);
    organ_full.registration = DRAWBAR_FULL;
    ToneSpec organ_jazz = organ_full;
    organ_jazz.registration = DRAWBAR_JAZZ, organ_jazz.attack_tilt = 0.5, organ_jazz.attack_seconds = 0.03;
    ToneSpec organ_rock = organ_full;
    organ_rock.registration = DRAWBAR_ROCK, organ_rock.drive = 1.3;
    ToneSpec organ_pipe = organ_full;
    organ_pipe.registration = PIPE_ORGAN, organ_pipe.voices = 2, organ_pipe.detune_cents = 3;
    organ_pipe.loop_seconds = 0.9, organ_pipe.chiff = 0.1, organ_pipe.attack_seconds = 0.05;
    ToneSpec accordion = reed_tone;
    accordion.voices = 2, accordion.detune_cents = 14, accordion.loop_seconds = 0.5;
    ToneSpec epiano = tone(1, 0.5, 0.05);
    epiano.registration = EPIANO;
    ToneSpec gtr = tone(1.5, 0.6, 0.1);
    gtr.formant_hz = 1800, gtr.formant_gain = 1.0;
    ToneSpec overdrive = tone(1.2, 1.0, 0.05);
    overdrive.drive = 3.0;
    ToneSpec distortion = overdrive;
    distortion.drive = 8.0, distortion.voices = 2, distortion.detune_cents = 10, distortion.loop_seconds = 0.5;
    ToneSpec bass_tone = tone(1.6, 0.8, 0.06);
    ToneSpec fretless = tone(1.9, 1.2, 0.05);
    ToneSpec slap = tone(1.2, 0.3, 0.04);
    slap.chiff = 0.4, slap.chiff_hz = 3000, slap.chiff_seconds = 0.01;
    ToneSpec synth_bass1 = saw;
    synth_bass1.tilt = 1.3;
    ToneSpec synth_bass2 = square;
    synth_bass2.tilt = 1.4;
    ToneSpec calliope = flute;
    calliope.registration = CALLIOPE, calliope.chiff = 0.5;
    ToneSpec ocarina = flute;
    ocarina.registration = OCARINA, ocarina.chiff = 0.2;
    ToneSpec fifths = saw;
    fifths.intervals = {0, 702, 0, 0}, fifths.interval_count = 2, fifths.loop_seconds = 0.5;
    ToneSpec bright_pad = warm_pad;
    bright_pad.tilt = 0.9, bright_pad.attack_tilt = 1.5;
    ToneSpec metal_pad = warm_pad;
    metal_pad.tilt = 0.7, metal_pad.even = 0.3, metal_pad.formant_hz = 3000, metal_pad.formant_gain = 4;
    ToneSpec bowed_pad = warm_pad;
    bowed_pad.formant_hz = 1200, bowed_pad.formant_gain = 2.5;

    std::vector<Program> p;
    p.reserve(128);
    // Pianos
    p.push_back(tone_program("acoustic_grand_piano", piano, with(tone(1.3, 0.5, 0.12), [](ToneSpec& t) { t.chiff = 0.2; t.chiff_hz = 1500; })));
    p.push_back(tone_program("bright_acoustic_piano", piano, with(tone(0.95, 0.35, 0.1), [](ToneSpec& t) { t.chiff = 0.25; })));
    p.push_back(tone_program("electric_grand_piano", piano, with(tone(1.2, 0.6, 0.08), [](ToneSpec& t) { t.formant_hz = 1000; t.formant_gain = 1.5; })));
    p.push_back(tone_program("honky_tonk_piano", piano, honky));
    p.push_back(tone_program("electric_piano_1", epiano_env, epiano));
    p.back().tremolo = {3, 200, 8};
    p.push_back(tone_program("electric_piano_2", epiano_env, with(epiano, [](ToneSpec& t) { t.registration = nullptr; t.tilt = 1.8; t.attack_tilt = 0.3; t.voices = 2; t.detune_cents = 6; t.loop_seconds = 0.5; }), 150));
    p.push_back(tone_program("harpsichord", harpsi, with(tone(0.8, 0.5, 0.05), [](ToneSpec& t) { t.formant_hz = 2000; t.formant_gain = 1.0; })));
    p.push_back(tone_program("clavinet", harpsi, with(tone(0.7, 0.4, 0.04), [](ToneSpec& t) { t.even = 0.4; t.drive = 1.5; })));
    // Chromatic percussion
    p.push_back(mallet_program("celesta", bars, {.partials = {{1, 1}, {3.0, 0.25}, {6.1, 0.08}}, .ring_seconds = 1.4, .click = 0.1, .length_seconds = 1.5, .rate = 44100}));
    p.push_back(mallet_program("glockenspiel", bars, {.partials = {{1, 1}, {2.76, 0.4}, {5.4, 0.2}, {8.93, 0.1}}, .ring_seconds = 1.8, .click = 0.15, .length_seconds = 1.5, .rate = 44100}));
    p.push_back(mallet_program("music_box", bars, {.partials = {{1, 1}, {2.0, 0.3}, {4.1, 0.2}, {6.3, 0.05}}, .ring_seconds = 1.5, .click = 0.1, .length_seconds = 1.4, .rate = 44100}));
    p.push_back(mallet_program("vibraphone", ring, {.partials = {{1, 1}, {4.0, 0.3}, {10.0, 0.05}}, .ring_seconds = 2.0, .slope = 0.5, .click = 0.1, .length_seconds = 1.8}));
    p.back().tremolo = {2, 230, 24};
    p.push_back(mallet_program("marimba", bars, {.partials = {{1, 1}, {3.93, 0.25}, {9.2, 0.06}}, .ring_seconds = 0.8, .slope = 1.0, .click = 0.2, .length_seconds = 1.0}));
    p.push_back(mallet_program("xylophone", bars, {.partials = {{1, 1}, {3.0, 0.35}, {6.0, 0.1}}, .ring_seconds = 0.5, .click = 0.3, .length_seconds = 0.7, .rate = 44100}));
    p.push_back(mallet_program("tubular_bells", ring, {.partials = {{0.5, 0.3}, {1, 1}, {1.5, 0.4}, {2.0, 0.6}, {2.74, 0.3}, {3.76, 0.2}}, .ring_seconds = 2.0, .slope = 0.4, .click = 0.1, .length_seconds = 2.0}));
    p.push_back(pluck_program("dulcimer", ring, {.ring_seconds = 1.8, .brightness = 0.8, .length_seconds = 1.6, .pick = 0.08}, 150));
    // Organs
    p.push_back(tone_program("drawbar_organ", organ, organ_full, 70));
    p.back().tremolo = {1, 150, 4};
    p.push_back(tone_program("percussive_organ", decaying(0.003, 0.7, 0.3, 0.6, 1.0, 0.06), organ_jazz, 75));
    p.push_back(tone_program("rock_organ", organ, organ_rock, 65));
    p.back().tremolo = {1, 255, 16};
    p.push_back(tone_program("church_organ", organ, organ_pipe, 70));
    p.push_back(tone_program("reed_organ", organ, with(reed_tone, [](ToneSpec& t) { t.chiff = 0; t.tilt = 1.2; }), 70));
    p.push_back(tone_program("accordion", reed, accordion, 75));
    p.back().tremolo = {3, 180, 6};
    p.push_back(tone_program("harmonica", reed, with(reed_tone, [](ToneSpec& t) { t.even = 0.5; t.formant_hz = 2000; })));
    p.back().vibrato = {40, 190, 6};
    p.push_back(tone_program("tango_accordion", reed, with(accordion, [](ToneSpec& t) { t.detune_cents = 8; t.tilt = 1.0; }), 75));
    for (size_t i = 16; i < 24; ++i)
        p[i].format = U16;
    // Guitars
    p.push_back(pluck_program("acoustic_guitar_nylon", ring, {.ring_seconds = 1.6, .brightness = 0.45, .length_seconds = 1.4}, 150));
    p.push_back(pluck_program("acoustic_guitar_steel", ring, {.ring_seconds = 1.8, .brightness = 0.75, .length_seconds = 1.5}, 150));
    p.push_back(tone_program("electric_guitar_jazz", guitar, with(gtr, [](ToneSpec& t) { t.tilt = 1.9; })));
    p.push_back(tone_program("electric_guitar_clean", guitar, gtr));
    p.push_back(pluck_program("electric_guitar_muted", ring, {.ring_seconds = 0.4, .brightness = 0.5, .length_seconds = 0.45}, 200));
    p.push_back(tone_program("overdriven_guitar", dist_guitar, overdrive, 70));
    p.push_back(tone_program("distortion_guitar", dist_guitar, distortion, 65));
    p.push_back(mallet_program("guitar_harmonics", ring, {.partials = {{1, 1}, {2, 0.2}, {3, 0.05}}, .ring_seconds = 1.5, .click = 0.05, .length_seconds = 1.4}));
    // Basses
    p.push_back(pluck_program("acoustic_bass", ring, {.ring_seconds = 1.4, .brightness = 0.3, .length_seconds = 1.3, .pick = 0.2}, 150));
    p.push_back(tone_program("electric_bass_finger", bass, bass_tone));
    p.push_back(tone_program("electric_bass_pick", bass, with(bass_tone, [](ToneSpec& t) { t.tilt = 1.2; t.chiff = 0.3; t.chiff_seconds = 0.01; })));
    p.push_back(tone_program("fretless_bass", decaying(0.01, 0.7, 0.4, 0.2, 3.0, 0.1), fretless));
    p.back().vibrato = {80, 170, 5};
    p.push_back(tone_program("slap_bass_1", bass, slap));
    p.push_back(tone_program("slap_bass_2", bass, with(slap, [](ToneSpec& t) { t.tilt = 1.0; })));
    p.push_back(tone_program("synth_bass_1", synth_bass, synth_bass1, 80));
    p.push_back(tone_program("synth_bass_2", synth_bass, synth_bass2, 80));
    for (size_t i = 32; i < 40; ++i)
        p[i].low_note = 12, p[i].high_note = 84;
    // Strings
    p.push_back(tone_program("violin", strings, solo_string));
    p.back().vibrato = {60, 200, 9};
    p.push_back(tone_program("viola", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 1800; })));
    p.back().vibrato = {60, 190, 8};
    p.push_back(tone_program("cello", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 1000; t.tilt = 1.2; })));
    p.back().vibrato = {60, 180, 8};
    p.push_back(tone_program("contrabass", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 600; t.tilt = 1.3; })));
    p.back().vibrato = {60, 170, 6};
    p.push_back(tone_program("tremolo_strings", strings, string_ens));
    p.back().tremolo = {1, 255, 40};
    p.push_back(pluck_program("pizzicato_strings", ring, {.ring_seconds = 0.6, .brightness = 0.35, .length_seconds = 0.7, .pick = 0.3}, 150));
    p.push_back(pluck_program("orchestral_harp", ring, {.ring_seconds = 2.0, .brightness = 0.35, .length_seconds = 1.8, .pick = 0.25}, 150));
    p.push_back(drum_program("timpani", free_decay(0.002, 0.7, 0.2, 1.8),
                             {.body = {.start_hz = 98, .end_hz = 98, .glide_seconds = 0.01, .decay_seconds = 0.8, .amp = 1},
                              .overtone = {.start_hz = 150, .end_hz = 147, .glide_seconds = 0.02, .decay_seconds = 0.5, .amp = 0.5},
                              .noise = {.kind = LOWPASS, .hz = 800, .q = 0.7, .decay_seconds = 0.05, .amp = 0.5},
                              .length_seconds = 1.6}));
    p.back().ranges = 2, p.back().low_note = 36, p.back().high_note = 60;
    // Ensembles
    p.push_back(tone_program("string_ensemble_1", strings, string_ens));
    p.back().vibrato = {80, 190, 4};
    p.push_back(tone_program("string_ensemble_2", slow_strings, with(string_ens, [](ToneSpec& t) { t.tilt = 1.4; })));
    p.push_back(tone_program("synth_strings_1", strings, with(saw, [](ToneSpec& t) { t.voices = 3; t.detune_cents = 9; t.loop_seconds = 0.8; t.tilt = 1.3; t.attack_tilt = 2.0; t.attack_seconds = 0.2; }), 80));
    p.push_back(tone_program("synth_strings_2", slow_strings, with(saw, [](ToneSpec& t) { t.voices = 2; t.detune_cents = 12; t.loop_seconds = 0.8; t.tilt = 1.6; t.attack_seconds = 0.3; t.attack_tilt = 2.2; t.pingpong = true; }), 80));
    p.push_back(tone_program("choir_aahs", choir, voice_aah));
    p.back().vibrato = {80, 200, 5};
    p.push_back(tone_program("voice_oohs", choir, voice_ooh));
    p.back().vibrato = {80, 200, 5};
    p.push_back(tone_program("synth_voice", choir, with(voice_aah, [](ToneSpec& t) { t.formant_hz = 1100; t.voices = 2; })));
    p.push_back(tone_program("orchestra_hit", hit, with(brass_section, [](ToneSpec& t) { t.intervals = {0, 700, 1200, 1600}; t.interval_count = 4; t.drive = 2.0; })));
    // Brass
    p.push_back(tone_program("trumpet", brass, brass_tone, 85));
    p.back().vibrato = {90, 200, 4};
    p.push_back(tone_program("trombone", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 700; t.tilt = 1.1; }), 85));
    p.push_back(tone_program("tuba", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 300; t.tilt = 1.4; })));
    p.push_back(tone_program("muted_trumpet", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 2200; t.formant_gain = 6; t.tilt = 1.4; })));
    p.push_back(tone_program("french_horn", sustained(0.07, 0.8, 0.2, 0.15), with(brass_tone, [](ToneSpec& t) { t.formant_hz = 500; t.tilt = 1.7; })));
    p.push_back(tone_program("brass_section", brass, brass_section, 80));
    p.push_back(tone_program("synth_brass_1", brass, with(saw, [](ToneSpec& t) { t.voices = 2; t.detune_cents = 10; t.loop_seconds = 0.5; t.attack_tilt = 2.0; t.attack_seconds = 0.08; }), 75));
    p.push_back(tone_program("synth_brass_2", brass, with(saw, [](ToneSpec& t) { t.tilt = 1.3; t.attack_tilt = 2.5; t.attack_seconds = 0.15; }), 75));
    // Reeds
    p.push_back(tone_program("soprano_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1800; })));
    p.back().vibrato = {70, 200, 5};
    p.push_back(tone_program("alto_sax", reed, reed_tone));
    p.back().vibrato = {70, 200, 5};
    p.push_back(tone_program("tenor_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1000; })));
    p.back().vibrato = {70, 190, 5};
    p.push_back(tone_program("baritone_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 700; t.tilt = 0.95; })));
    p.push_back(tone_program("oboe", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1400; t.formant_gain = 5; t.tilt = 1.2; })));
    p.back().vibrato = {60, 200, 4};
    p.push_back(tone_program("english_horn", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1000; t.formant_gain = 5; t.tilt = 1.3; })));
    p.push_back(tone_program("bassoon", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 500; t.formant_gain = 4; t.tilt = 1.2; })));
    p.push_back(tone_program("clarinet", reed, clarinet));
    // Pipes
    p.push_back(tone_program("piccolo", pipe, flute, 85));
    p.back().vibrato = {60, 210, 4};
    p.push_back(tone_program("flute", pipe, flute));
    p.back().vibrato = {60, 200, 5};
    p.push_back(tone_program("recorder", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.2; t.registration = CALLIOPE; })));
    p.push_back(tone_program("pan_flute", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.6; t.chiff_seconds = 0.1; })));
    p.back().vibrato = {40, 190, 6};
    p.push_back(tone_program("blown_bottle", pipe, with(ocarina, [](ToneSpec& t) { t.chiff = 0.7; t.chiff_hz = 1200; t.chiff_seconds = 0.2; })));
    p.push_back(tone_program("shakuhachi", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.8; t.chiff_seconds = 0.15; t.bend_cents = -60; })));
    p.back().vibrato = {30, 170, 8};
    p.push_back(tone_program("whistle", pipe, ocarina, 80));
    p.back().vibrato = {40, 220, 6};
    p.push_back(tone_program("ocarina", pipe, ocarina));
    // Leads
    p.push_back(tone_program("lead_square", lead, square, 60));
    p.push_back(tone_program("lead_sawtooth", lead, saw, 60));
    p.back().vibrato = {90, 210, 5};
    p.push_back(tone_program("lead_calliope", lead, calliope, 70));
    p.push_back(tone_program("lead_chiff", lead, with(flute, [](ToneSpec& t) { t.chiff = 1.0; t.chiff_seconds = 0.03; t.registration = nullptr; t.tilt = 1.5; }), 70));
    p.push_back(tone_program("lead_charang", lead, with(overdrive, [](ToneSpec& t) { t.drive = 5.0; }), 60));
    p.push_back(tone_program("lead_voice", reed, voice_aah, 80));
    p.back().vibrato = {60, 200, 7};
    p.push_back(tone_program("lead_fifths", lead, fifths, 60));
    p.push_back(tone_program("lead_bass_and_lead", lead, with(saw, [](ToneSpec& t) { t.intervals = {0, 1200, 0, 0}; t.interval_count = 2; t.loop_seconds = 0.3; }), 60));
    for (size_t i = 80; i < 88; ++i)
        p[i].format = S8;
    // Pads
    p.push_back(tone_program("pad_new_age", pad, with(bright_pad, [](ToneSpec& t) { t.attack_tilt = 0.5; t.attack_seconds = 0.2; }), 130));
    p.push_back(tone_program("pad_warm", pad, warm_pad));
    p.push_back(tone_program("pad_polysynth", choir, with(saw, [](ToneSpec& t) { t.voices = 3; t.detune_cents = 10; t.loop_seconds = 0.8; t.tilt = 1.4; }), 80));
    p.push_back(tone_program("pad_choir", pad, with(voice_aah, [](ToneSpec& t) { t.pingpong = true; })));
    p.push_back(tone_program("pad_bowed", pad, bowed_pad));
    p.push_back(tone_program("pad_metallic", pad, metal_pad, 80));
    p.push_back(tone_program("pad_halo", pad, with(voice_ooh, [](ToneSpec& t) { t.pingpong = true; t.formant_hz = 2500; t.formant_gain = 3; })));
    p.push_back(tone_program("pad_sweep", pad, with(bright_pad, [](ToneSpec& t) { t.attack_tilt = 3.0; t.attack_seconds = 0.3; })));
    p.back().vibrato = {100, 60, 6};
    // Effects
    p.push_back(tone_program("fx_rain", pad, with(bright_pad, [](ToneSpec& t) { t.chiff = 0.5; t.chiff_hz = 5000; t.chiff_seconds = 0.2; })));
    p.push_back(tone_program("fx_soundtrack", slow_strings, with(warm_pad, [](ToneSpec& t) { t.tilt = 1.2; })));
    p.push_back(mallet_program("fx_crystal", ring, {.partials = {{1, 1}, {2.0, 0.5}, {3.0, 0.25}, {5.04, 0.15}, {7.1, 0.08}}, .ring_seconds = 2.0, .slope = 0.4, .click = 0.1, .length_seconds = 1.8, .rate = 44100}));
    p.push_back(tone_program("fx_atmosphere", pad, with(warm_pad, [](ToneSpec& t) { t.attack_tilt = 0.6; t.attack_seconds = 0.15; t.chiff = 0.3; }), 170));
    p.push_back(tone_program("fx_brightness", pad, with(bright_pad, [](ToneSpec& t) { t.tilt = 0.8; }), 75));
    p.push_back(tone_program("fx_goblins", slow_strings, with(metal_pad, [](ToneSpec& t) { t.formant_hz = 700; })));
    p.back().vibrato = {30, 30, 30};
    p.push_back(tone_program("fx_echoes", pad, with(voice_ooh, [](ToneSpec& t) { t.pingpong = true; })));
    p.back().tremolo = {2, 100, 40};
    p.push_back(tone_program("fx_sci_fi", pad, with(metal_pad, [](ToneSpec& t) { t.formant_hz = 2000; })));
    p.back().vibrato = {20, 90, 40};
    for (size_t i = 96; i < 104; ++i)
        p[i].format = i % 2 == 0 ? U8 : S16;
    // Ethnic
    p.push_back(pluck_program("sitar", ring, {.ring_seconds = 2.0, .brightness = 0.9, .length_seconds = 1.8, .pick = 0.05, .buzz = 0.2}, 280));
    p.push_back(pluck_program("banjo", ring, {.ring_seconds = 0.9, .brightness = 0.95, .length_seconds = 1.0, .pick = 0.06}, 260));
    p.push_back(pluck_program("shamisen", ring, {.ring_seconds = 0.8, .brightness = 0.9, .length_seconds = 0.9, .pick = 0.05, .buzz = 0.35}, 280));
    p.push_back(pluck_program("koto", ring, {.ring_seconds = 1.5, .brightness = 0.6, .length_seconds = 1.4, .pick = 0.1}, 260));
    p.push_back(mallet_program("kalimba", bars, {.partials = {{1, 1}, {5.9, 0.2}, {11.5, 0.05}}, .ring_seconds = 0.9, .click = 0.2, .length_seconds = 1.0}));
    p.push_back(tone_program("bag_pipe", organ, with(reed_tone, [](ToneSpec& t) { t.tilt = 0.7; t.formant_hz = 2500; t.formant_gain = 4; }), 70));
    p.push_back(tone_program("fiddle", strings, with(solo_string, [](ToneSpec& t) { t.tilt = 0.95; t.attack_seconds = 0.05; })));
    p.back().envelope = sustained(0.05, 0.8, 0.1, 0.15);
    p.back().vibrato = {40, 210, 9};
    p.push_back(tone_program("shanai", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 2000; t.formant_gain = 5; t.tilt = 0.8; }), 80));
    p.back().vibrato = {40, 200, 7};
    for (size_t i = 104; i < 112; ++i)
        p[i].format = i % 2 == 0 ? U8 : U16;
    // Percussive
    p.push_back(mallet_program("tinkle_bell", bars, {.partials = {{1, 1}, {2.4, 0.5}, {4.5, 0.3}, {6.8, 0.2}}, .ring_seconds = 1.2, .slope = 0.5, .click = 0.2, .length_seconds = 1.2, .rate = 44100}));
    p.push_back(mallet_program("agogo", bars, {.partials = {{1, 1}, {2.3, 0.4}, {4.1, 0.2}}, .ring_seconds = 0.7, .click = 0.3, .length_seconds = 0.8}));
    p.push_back(mallet_program("steel_drums", bars, {.partials = {{1, 1}, {2, 0.6}, {3, 0.3}, {4.02, 0.2}}, .ring_seconds = 1.2, .slope = 0.5, .click = 0.05, .length_seconds = 1.2}));
    p.push_back(mallet_program("woodblock", bars, {.partials = {{1, 1}, {2.8, 0.3}}, .ring_seconds = 0.12, .click = 0.5, .length_seconds = 0.2}, 150));
    p.push_back(drum_program("taiko_drum", free_decay(0.001, 0.7, 0.2, 1.0),
                             {.body = {.start_hz = 120, .end_hz = 65, .glide_seconds = 0.08, .decay_seconds = 0.35, .amp = 1},
                              .noise = {.kind = LOWPASS, .hz = 600, .q = 0.7, .decay_seconds = 0.12, .amp = 0.8},
                              .length_seconds = 1.0}));
    p.push_back(drum_program("melodic_tom", free_decay(0.001, 0.7, 0.15, 0.8),
                             {.body = {.start_hz = 180, .end_hz = 130, .glide_seconds = 0.1, .decay_seconds = 0.25, .amp = 1},
                              .noise = {.kind = BANDPASS, .hz = 1500, .q = 0.8, .decay_seconds = 0.03, .amp = 0.3},
                              .length_seconds = 0.8}));
    p.push_back(drum_program("synth_drum", free_decay(0.001, 0.7, 0.15, 0.8),
                             {.body = {.start_hz = 400, .end_hz = 130, .glide_seconds = 0.15, .decay_seconds = 0.3, .amp = 1},
                              .length_seconds = 0.8}));
    // Runs its whole swell even when the key is let go early.
    const Envelope swell_through = {{{{1.0, 0.001}, {0.95, 1.5}, {0.9, 0.5}, {0.0, 0.1}, {0.0, 0.0}}}, false};
    p.push_back(drum_program("reverse_cymbal", swell_through,
                             {.noise = {.kind = HIGHPASS, .hz = 3000, .q = 0.6, .decay_seconds = 0.4, .amp = 1},
                              .metal_hz = 420, .metal_decay = 0.5, .metal_amp = 0.4, .length_seconds = 1.2, .rate = 44100}, 220));
    p.back().reverse = true;
    // Sound effects
    p.push_back(drum_program("guitar_fret_noise", swell_hit,
                             {.body = {.start_hz = 900, .end_hz = 2500, .glide_seconds = 0.12, .decay_seconds = 0.06, .amp = 0.3},
                              .noise = {.kind = BANDPASS, .hz = 2500, .q = 3, .decay_seconds = 0.08, .amp = 1},
                              .length_seconds = 0.35}, 150));
    p.back().envelope_off = true;
    p.push_back(texture_program("breath_noise", pad, {.kind = BANDPASS, .hz = 1200, .q = 0.8, .swell_cycles = 1, .seconds = 1.0}, 160));
    p.push_back(texture_program("seashore", slow_strings, {.kind = LOWPASS, .hz = 1800, .q = 0.6, .swell_cycles = 1, .seconds = 2.0}, 80));
    p.push_back(drum_program("bird_tweet", sustained(0.01, 0.9, 0.1, 0.1),
                             {.body = {.start_hz = 2600, .end_hz = 3400, .glide_seconds = 0.1, .decay_seconds = 0.15, .amp = 1},
                              .length_seconds = 0.6, .vibrato_hz = 11, .vibrato_cents = 400, .hold_seconds = 0.35}, 60));
    p.push_back(texture_program("telephone_ring", organ, {.kind = BANDPASS, .hz = 1000, .q = 4, .pulse_hz = 20, .seconds = 0.5, .tone = 1.2}, 60));
    p.push_back(texture_program("helicopter", organ, {.kind = LOWPASS, .hz = 700, .q = 0.8, .pulse_hz = 11, .seconds = 1.0}, 90));
    p.push_back(texture_program("applause", pad, {.kind = BANDPASS, .hz = 2000, .q = 0.5, .grains = 60, .seconds = 1.5}, 150));
    p.push_back(drum_program("gunshot", free_decay(0.001, 0.5, 0.1, 0.6),
                             {.body = {.start_hz = 200, .end_hz = 50, .glide_seconds = 0.1, .decay_seconds = 0.1, .amp = 0.8},
                              .noise = {.kind = LOWPASS, .hz = 3000, .q = 0.7, .decay_seconds = 0.15, .amp = 1.2},
                              .length_seconds = 0.6}, 150));
    p.back().fixed_note = 60;
    p.back().format = S8;
    return p;
}

// --- The drum kit ------------------------------------------------------------------

struct DrumKey {
    int32_t key;
    const char* patch;   // shared patches play at different keys
    int32_t note;        // note= in the configuration, or -1: prepared for its own key
    int32_t pan;         // configuration pan (-100 left .. 100 right), or NO_PAN
};

struct DrumPatch {
    const char* name;
    int32_t root_key;    // the key at which it sounds as made
    DrumSpec spec;
    Format format;
    int32_t amp;
};

const DrumSpec KICK = {.body = {.start_hz = 160, .end_hz = 48, .glide_seconds = 0.06, .decay_seconds = 0.22, .amp = 1},
                       .noise = {.kind = LOWPASS, .hz = 3000, .q = 0.7, .decay_seconds = 0.008, .amp = 0.5},
                       .length_seconds = 0.5};

std::vector<DrumPatch> drum_patches()
{
    DrumSpec kick2 = KICK;
    kick2.body.start_hz = 200, kick2.body.decay_seconds = 0.16, kick2.noise.amp = 0.8;
    const DrumSpec snare = {.body = {.start_hz = 240, .end_hz = 185, .glide_seconds = 0.02, .decay_seconds = 0.06, .amp = 0.7},
                            .overtone = {.start_hz = 330, .end_hz = 330, .glide_seconds = 0.01, .decay_seconds = 0.04, .amp = 0.3},
                            .noise = {.kind = BANDPASS, .hz = 4500, .q = 0.5, .decay_seconds = 0.12, .amp = 1.3},
                            .length_seconds = 0.4};
    DrumSpec esnare = snare;
    esnare.noise.hz = 6000, esnare.noise.decay_seconds = 0.09, esnare.body.start_hz = 280;
    const DrumSpec tom = {.body = {.start_hz = 140, .end_hz = 100, .glide_seconds = 0.12, .decay_seconds = 0.3, .amp = 1},
                          .noise = {.kind = BANDPASS, .hz = 1200, .q = 0.8, .decay_seconds = 0.03, .amp = 0.3},
                          .length_seconds = 0.8};
    const DrumSpec hat = {.noise = {.kind = HIGHPASS, .hz = 8000, .q = 0.7, .decay_seconds = 0.035, .amp = 0.6},
                          .metal_hz = 400, .metal_decay = 0.03, .metal_amp = 0.5, .length_seconds = 0.15, .rate = 44100};
    DrumSpec pedal_hat = hat;
    pedal_hat.noise.decay_seconds = 0.05, pedal_hat.metal_decay = 0.05, pedal_hat.length_seconds = 0.2;
    DrumSpec open_hat = hat;
    open_hat.noise.decay_seconds = 0.3, open_hat.metal_decay = 0.3, open_hat.length_seconds = 0.7;
    const DrumSpec crash = {.noise = {.kind = HIGHPASS, .hz = 3500, .q = 0.6, .decay_seconds = 0.6, .amp = 1},
                            .metal_hz = 350, .metal_decay = 0.8, .metal_amp = 0.35, .length_seconds = 1.6, .rate = 44100};
    DrumSpec splash = crash;
    splash.noise.decay_seconds = 0.25, splash.metal_decay = 0.3, splash.length_seconds = 0.8, splash.noise.hz = 5000;
    DrumSpec china = crash;
    china.noise.kind = BANDPASS, china.noise.hz = 3000, china.noise.q = 1.5, china.metal_hz = 250, china.metal_amp = 0.6;
    const DrumSpec ride = {.noise = {.kind = HIGHPASS, .hz = 6000, .q = 0.7, .decay_seconds = 0.35, .amp = 0.5},
                           .metal_hz = 520, .metal_decay = 1.0, .metal_amp = 0.5, .length_seconds = 1.4, .rate = 44100};
    const DrumSpec bell = {.body = {.start_hz = 2100, .end_hz = 2100, .glide_seconds = 0.01, .decay_seconds = 0.5, .amp = 0.6},
                           .overtone = {.start_hz = 3170, .end_hz = 3170, .glide_seconds = 0.01, .decay_seconds = 0.35, .amp = 0.4},
                           .metal_hz = 600, .metal_decay = 0.6, .metal_amp = 0.2, .length_seconds = 1.0, .rate = 44100};
    const DrumSpec clap = {.noise = {.kind = BANDPASS, .hz = 1200, .q = 1.0, .decay_seconds = 0.08, .amp = 1.4},
                           .bursts = 4, .burst_spacing = 0.009, .length_seconds = 0.3};
    const DrumSpec stick = {.body = {.start_hz = 1800, .end_hz = 1700, .glide_seconds = 0.01, .decay_seconds = 0.02, .amp = 0.7},
                            .noise = {.kind = BANDPASS, .hz = 3000, .q = 1.5, .decay_seconds = 0.015, .amp = 0.8},
                            .length_seconds = 0.12};
    const DrumSpec tambourine = {.noise = {.kind = HIGHPASS, .hz = 7000, .q = 0.7, .decay_seconds = 0.12, .amp = 1},
                                 .metal_hz = 900, .metal_decay = 0.12, .metal_amp = 0.4,
                                 .bursts = 3, .burst_spacing = 0.015, .length_seconds = 0.4, .rate = 44100};
    const DrumSpec cowbell = {.body = {.start_hz = 545, .end_hz = 545, .glide_seconds = 0.01, .decay_seconds = 0.25, .amp = 0.7},
                              .overtone = {.start_hz = 815, .end_hz = 815, .glide_seconds = 0.01, .decay_seconds = 0.2, .amp = 0.5},
                              .noise = {.kind = BANDPASS, .hz = 2500, .q = 1, .decay_seconds = 0.01, .amp = 0.3},
                              .length_seconds = 0.5};
    const DrumSpec vibraslap = {.noise = {.kind = BANDPASS, .hz = 2800, .q = 3, .decay_seconds = 0.4, .amp = 1},
                                .bursts = 24, .burst_spacing = 0.03, .length_seconds = 1.0};
    const DrumSpec bongo = {.body = {.start_hz = 420, .end_hz = 380, .glide_seconds = 0.03, .decay_seconds = 0.12, .amp = 1},
                            .noise = {.kind = BANDPASS, .hz = 2000, .q = 1, .decay_seconds = 0.01, .amp = 0.4},
                            .length_seconds = 0.35};
    const DrumSpec conga = {.body = {.start_hz = 300, .end_hz = 280, .glide_seconds = 0.03, .decay_seconds = 0.2, .amp = 1},
                            .noise = {.kind = BANDPASS, .hz = 1500, .q = 1, .decay_seconds = 0.015, .amp = 0.4},
                            .length_seconds = 0.5};
    DrumSpec mute_conga = conga;
    mute_conga.body.decay_seconds = 0.06, mute_conga.length_seconds = 0.25;
    const DrumSpec timbale = {.body = {.start_hz = 520, .end_hz = 500, .glide_seconds = 0.02, .decay_seconds = 0.25, .amp = 0.8},
                              .overtone = {.start_hz = 1210, .end_hz = 1200, .glide_seconds = 0.02, .decay_seconds = 0.15, .amp = 0.3},
                              .noise = {.kind = BANDPASS, .hz = 4000, .q = 1, .decay_seconds = 0.03, .amp = 0.5},
                              .length_seconds = 0.6};
    const DrumSpec agogo = {.body = {.start_hz = 920, .end_hz = 920, .glide_seconds = 0.01, .decay_seconds = 0.3, .amp = 0.8},
                            .overtone = {.start_hz = 2150, .end_hz = 2150, .glide_seconds = 0.01, .decay_seconds = 0.15, .amp = 0.3},
                            .length_seconds = 0.6};
    const DrumSpec shaker = {.noise = {.kind = HIGHPASS, .hz = 5000, .q = 0.8, .decay_seconds = 0.05, .amp = 1, .attack_seconds = 0.02},
                             .length_seconds = 0.2, .rate = 44100};
    DrumSpec cabasa = shaker;
    cabasa.noise.hz = 7000, cabasa.noise.decay_seconds = 0.08, cabasa.length_seconds = 0.3;
    const DrumSpec whistle = {.body = {.start_hz = 2600, .end_hz = 2600, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 0.8},
                              .noise = {.kind = BANDPASS, .hz = 2600, .q = 4, .decay_seconds = 0.05, .amp = 0.2},
                              .length_seconds = 0.25, .vibrato_hz = 30, .vibrato_cents = 40, .hold_seconds = 0.15};
    DrumSpec long_whistle = whistle;
    long_whistle.hold_seconds = 0.55, long_whistle.length_seconds = 0.7;
    const DrumSpec guiro = {.noise = {.kind = BANDPASS, .hz = 3500, .q = 2, .decay_seconds = 0.03, .amp = 1},
                            .bursts = 6, .burst_spacing = 0.02, .length_seconds = 0.2};
    DrumSpec long_guiro = guiro;
    long_guiro.bursts = 20, long_guiro.length_seconds = 0.5;
    const DrumSpec claves = {.body = {.start_hz = 2500, .end_hz = 2500, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 1},
                             .length_seconds = 0.2};
    const DrumSpec block = {.body = {.start_hz = 1100, .end_hz = 1050, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 1},
                            .overtone = {.start_hz = 3000, .end_hz = 3000, .glide_seconds = 0.01, .decay_seconds = 0.02, .amp = 0.3},
                            .noise = {.kind = BANDPASS, .hz = 2500, .q = 1.5, .decay_seconds = 0.008, .amp = 0.4},
                            .length_seconds = 0.2};
    const DrumSpec cuica = {.body = {.start_hz = 600, .end_hz = 350, .glide_seconds = 0.12, .decay_seconds = 0.08, .amp = 1},
                            .length_seconds = 0.25, .hold_seconds = 0.08};
    DrumSpec open_cuica = cuica;
    open_cuica.body.start_hz = 350, open_cuica.body.end_hz = 700, open_cuica.hold_seconds = 0.15, open_cuica.length_seconds = 0.4;
    const DrumSpec triangle = {.body = {.start_hz = 4200, .end_hz = 4200, .glide_seconds = 0.01, .decay_seconds = 0.12, .amp = 0.6},
                               .overtone = {.start_hz = 6900, .end_hz = 6900, .glide_seconds = 0.01, .decay_seconds = 0.1, .amp = 0.3},
                               .length_seconds = 0.25, .rate = 44100};
    DrumSpec open_triangle = triangle;
    open_triangle.body.decay_seconds = 0.9, open_triangle.overtone.decay_seconds = 0.7, open_triangle.length_seconds = 1.4;

    return {
        {"drum_kick_acoustic", 35, KICK, S16, 90},      {"drum_kick", 36, kick2, S16, 90},
        {"drum_side_stick", 60, stick, U16, 90},         {"drum_snare_acoustic", 38, snare, U16, 100},
        {"drum_hand_clap", 60, clap, U16, 90},           {"drum_snare_electric", 40, esnare, U16, 100},
        {"drum_tom", 45, tom, S16, 60},                 {"drum_hihat_closed", 60, hat, S8, 160},
        {"drum_hihat_pedal", 60, pedal_hat, S8, 150},     {"drum_hihat_open", 60, open_hat, S8, 130},
        {"drum_crash", 60, crash, S16, 110},              {"drum_ride", 60, ride, S16, 100},
        {"drum_china", 60, china, S16, 90},              {"drum_ride_bell", 60, bell, S16, 60},
        {"drum_tambourine", 60, tambourine, U8, 110},     {"drum_splash", 60, splash, S16, 110},
        {"drum_cowbell", 56, cowbell, S16, 70},          {"drum_vibraslap", 60, vibraslap, U8, 130},
        {"drum_bongo", 60, bongo, S16, 65},              {"drum_conga_mute", 62, mute_conga, S16, 70},
        {"drum_conga", 63, conga, S16, 65},              {"drum_timbale", 65, timbale, S16, 75},
        {"drum_agogo", 67, agogo, S16, 65},              {"drum_cabasa", 60, cabasa, U8, 150},
        {"drum_maracas", 60, shaker, U8, 120},            {"drum_whistle_short", 60, whistle, S16, 50},
        {"drum_whistle_long", 60, long_whistle, S16, 50}, {"drum_guiro_short", 60, guiro, U8, 100},
        {"drum_guiro_long", 60, long_guiro, U8, 90},     {"drum_claves", 75, claves, S16, 65},
        {"drum_woodblock", 76, block, S16, 75},          {"drum_cuica_mute", 60, cuica, S16, 45},
        {"drum_cuica_open", 60, open_cuica, S16, 45},    {"drum_triangle_mute", 60, triangle, S16, 50},
        {"drum_triangle_open", 60, open_triangle, S16, 50},
    };
}

constexpr int32_t NO_PAN = -999;

// Toms take their height from the key; the low one of each hand-drum pair is the
// high one's patch fixed at a lower note, since its key lies above the high one's.
const DrumKey DRUM_KEYS[] = {
    {35, "drum_kick_acoustic", -1, NO_PAN}, {36, "drum_kick", -1, NO_PAN},
    {37, "drum_side_stick", 60, NO_PAN},    {38, "drum_snare_acoustic", -1, NO_PAN},
    {39, "drum_hand_clap", 60, -10},        {40, "drum_snare_electric", -1, NO_PAN},
    {41, "drum_tom", -1, -50},              {42, "drum_hihat_closed", 60, 30},
    {43, "drum_tom", -1, -35},              {44, "drum_hihat_pedal", 60, 30},
    {45, "drum_tom", -1, -20},              {46, "drum_hihat_open", 60, 30},
    {47, "drum_tom", -1, -5},               {48, "drum_tom", -1, 10},
    {49, "drum_crash", 60, -40},            {50, "drum_tom", -1, 25},
    {51, "drum_ride", 60, 45},              {52, "drum_china", 60, -60},
    {53, "drum_ride_bell", 60, 45},         {54, "drum_tambourine", 60, 50},
    {55, "drum_splash", 60, -30},           {56, "drum_cowbell", -1, 20},
    {57, "drum_crash", 57, 40},             {58, "drum_vibraslap", 60, 60},
    {59, "drum_ride", 58, 50},              {60, "drum_bongo", -1, 60},
    {61, "drum_bongo", 55, 50},             {62, "drum_conga_mute", -1, -50},
    {63, "drum_conga", -1, -60},            {64, "drum_conga", 58, -40},
    {65, "drum_timbale", -1, 40},           {66, "drum_timbale", 60, 30},
    {67, "drum_agogo", -1, -30},            {68, "drum_agogo", 62, -20},
    {69, "drum_cabasa", 60, 70},            {70, "drum_maracas", 60, -70},
    {71, "drum_whistle_short", 60, 0},      {72, "drum_whistle_long", 60, 0},
    {73, "drum_guiro_short", 60, 40},       {74, "drum_guiro_long", 60, 40},
    {75, "drum_claves", -1, -50},           {76, "drum_woodblock", -1, 60},
    {77, "drum_woodblock", 71, 50},         {78, "drum_cuica_mute", 60, -40},
    {79, "drum_cuica_open", 60, -40},       {80, "drum_triangle_mute", 60, 70},
    {81, "drum_triangle_open", 60, 70},
};

uint32_t seed_of(const std::string& name)
{
    uint32_t h = 2166136261u;   // FNV-1a: a stable seed per patch name
    for (const char c : name)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
}

PatchFile patch_of(std::vector<PatchSample> samples, const std::string& description)
{
    PatchFile f;
    f.header_text = "GF1PATCH110";
    f.description = description.substr(0, 59);
    f.voices = 14;
    f.waveforms = static_cast<uint16_t>(samples.size());
    f.samples = std::move(samples);
    return f;
}

void set_lfos(PatchSample& s, const Program& p)
{
    s.tremolo_sweep = p.tremolo[0], s.tremolo_rate = p.tremolo[1], s.tremolo_depth = p.tremolo[2];
    s.vibrato_sweep = p.vibrato[0], s.vibrato_rate = p.vibrato[1], s.vibrato_depth = p.vibrato[2];
}

NamedPatch make_melodic(const Program& p, int32_t number)
{
    const uint32_t seed = seed_of(p.name);
    std::vector<PatchSample> samples;
    const int32_t span = p.high_note - p.low_note;
    for (int32_t r = 0; r < p.ranges; ++r) {
        // Sample r covers [edge_low, edge_high) of the keyboard; the outer ones reach
        // to the ends, so every key finds a sample.
        const double edge_low = p.low_note + span * r / static_cast<double>(p.ranges);
        const double edge_high = p.low_note + span * (r + 1) / static_cast<double>(p.ranges);
        const double root_note = std::round((edge_low + edge_high) / 2);
        const double top_hz = note_hz(std::min(r + 1 == p.ranges ? 108.0 : edge_high, 108.0));
        const double nominal = p.ranges == 1 ? note_hz(60) : note_hz(root_note);
        Wave w;
        switch (p.kind) {
        case TONE: w = harmonic_tone(p.tone, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        case PLUCK: w = pluck(p.pluck_spec, nominal, seed + static_cast<uint32_t>(r)); break;
        case MALLET: w = mallet(p.mallet_spec, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        case DRUMLIKE: {
            DrumSpec d = p.drum_spec;
            const double ratio = nominal / note_hz(60);
            for (Sweep* sw : {&d.body, &d.overtone})
                sw->start_hz *= ratio, sw->end_hz *= ratio;
            w = drum(d, seed + static_cast<uint32_t>(r));
            w.root_hz = nominal;
            break;
        }
        case TEXTURE: w = texture(p.texture_spec, nominal, seed + static_cast<uint32_t>(r)); break;
        }
        const bool sustains = w.loop_end > w.loop_start;
        const uint8_t extra = static_cast<uint8_t>((p.tone.pingpong && sustains) || p.kind == TEXTURE ? MODE_PINGPONG : 0);
        PatchSample s = store(w, p.format, 0.8, sustains ? 0.28 : 0.45, extra);
        if (p.reverse) {
            s.modes |= MODE_REVERSE;
            s.loop_start = s.loop_end = 0;
        }
        if (!p.envelope_off)
            apply_envelope(s, p.envelope);
        set_lfos(s, p);
        s.wave_name = "w" + std::to_string(r);
        s.low_freq = r == 0 ? 0 : millihertz(note_hz(std::ceil(edge_low) - 0.5));
        s.high_freq = r + 1 == p.ranges ? 20000000 : millihertz(note_hz(std::ceil(edge_high) - 0.5));
        s.balance = 7;
        samples.push_back(std::move(s));
    }
    char name[64];
    std::snprintf(name, sizeof name, "gm%03d_%s", number, p.name);
    return {name, patch_of(std::move(samples), p.name)};
}

NamedPatch make_drum(const DrumPatch& d)
{
    Wave w = drum(d.spec, seed_of(d.name));
    w.root_hz = note_hz(d.root_key);
    PatchSample s = store(w, d.format, 0.85, 0.5, 0);
    apply_envelope(s, free_decay(0.001, 1.0, 0.0, std::max(0.3, d.spec.length_seconds * 2.5)));
    s.wave_name = "drum";
    s.low_freq = 0;
    s.high_freq = 20000000;
    return {d.name, patch_of({std::move(s)}, d.name)};
}

const DrumPatch* find_drum(const std::vector<DrumPatch>& patches, const char* name)
{
    for (const DrumPatch& d : patches)
        if (std::string(d.name) == name)
            return &d;
    return nullptr;
}

// Every amp= of the configuration carries this factor: with it a dense arrangement
// at channel volume 100 stays below full scale at the default output level of 70 %.
constexpr double MIX_LEVEL = 0.6;

int32_t config_amp(int32_t amp) { return static_cast<int32_t>(std::lround(amp * MIX_LEVEL)); }

}  // namespace

std::vector<NamedPatch> build_patch_set()
{
    std::vector<NamedPatch> set;
    const std::vector<Program> programs = melodic_programs();
    for (size_t i = 0; i < programs.size(); ++i)
        set.push_back(make_melodic(programs[i], static_cast<int32_t>(i)));
    const std::vector<DrumPatch> drums = drum_patches();
    for (const DrumPatch& d : drums)
        set.push_back(make_drum(d));
    return set;
}

std::string patch_set_config()
{
    const std::vector<Program> programs = melodic_programs();
    const std::vector<DrumPatch> drums = drum_patches();
    std::string out = "# The bundled patch set: General MIDI programs and drum set 0, made by orvastel-patchgen.\n\nbank 0\n";
    char line[160];
    for (size_t i = 0; i < programs.size(); ++i) {
        const Program& p = programs[i];
        int n = std::snprintf(line, sizeof line, "%zu gm%03zu_%s amp=%d", i, i, p.name, config_amp(p.amp));
        if (p.fixed_note >= 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " note=%d", p.fixed_note);
        out += line;
        out += '\n';
    }
    out += "\ndrumset 0\n";
    for (const DrumKey& k : DRUM_KEYS) {
        const DrumPatch* d = find_drum(drums, k.patch);
        int n = std::snprintf(line, sizeof line, "%d %s amp=%d", k.key, k.patch, config_amp(d != nullptr ? d->amp : 100));
        if (k.note >= 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " note=%d", k.note);
        if (k.pan == 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " pan=center");
        else if (k.pan != NO_PAN)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " pan=%d", k.pan);
        out += line;
        out += '\n';
    }
    return out;
}

int write_patch_set(const std::string& directory, const std::string& config_name)
{
    auto write_file = [](const std::string& path, const std::string& bytes) {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0) {
            std::fprintf(stderr, "orvastel-patchgen: cannot write %s\n", path.c_str());
            return -1;
        }
        return 0;
    };
    for (const NamedPatch& p : build_patch_set())
        if (write_file(directory + "/" + p.name + ".pat", patch_bytes(p.file)) != 0)
            return -1;
    return write_file(directory + "/" + config_name, patch_set_config());
}
