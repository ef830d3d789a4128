#include "synth/mixer.h"

#include <algorithm>

#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "synth/fixed_point.h"
#include "synth/kernels.h"
#include "synth/resampler.h"
#include "synth/tables.h"
#include "synth/voice_walk.h"

namespace {

// The mix adds in 32 bits and wraps: the sums are done on the values as unsigned (the
// same storage), which keeps the wrap defined and lets the loops vectorise. A sample
// times an amplitude fits in 28 bits.
inline void add_to(int32_t& value, int32_t amp, int32_t s)
{
    reinterpret_cast<uint32_t&>(value) += static_cast<uint32_t>(amp * s);
}

// One stretch with the voice's current amplitudes, through the routine `Kind` names.
enum MixKind { MIX_MONO, MIX_ONE_SIDE, MIX_CENTRE, MIX_BOTH };

template <MixKind Kind>
inline void mix_stretch(int32_t* at, const Voice& v, const int16_t* s, int32_t frames)
{
    const SynthKernels& k = synth_kernels();
    if constexpr (Kind == MIX_MONO)
        k.mix_mono(at, s, frames, v.left_amp);
    else if constexpr (Kind == MIX_ONE_SIDE)
        k.mix_one_side(at, s, frames, v.left_amp);
    else if constexpr (Kind == MIX_CENTRE)
        k.mix_centre(at, s, frames, v.left_amp);
    else
        k.mix_both(at, s, frames, v.left_amp, v.right_amp);
}

// The controlled family: control points every samples_per_control output samples,
// carried across blocks by control_countdown.
template <MixKind Kind>
void mix_controlled(Engine& engine, int32_t* at, Voice& v, const int16_t* s, int32_t frames)
{
    constexpr int32_t stride = Kind == MIX_MONO ? 1 : 2;
    const int32_t period = std::max(engine.samples_per_control.load(), 1);
    int32_t n = v.control_countdown;
    if (n == 0) {
        n = period;
        if (control_update(v))
            return;
    }
    while (n < frames) {
        mix_stretch<Kind>(at, v, s, n);
        at += n * stride;
        s += n;
        frames -= n;
        n = period;
        if (control_update(v))
            return;
    }
    v.control_countdown = n - frames;
    mix_stretch<Kind>(at, v, s, frames);
}

template <MixKind Kind>
void mix_voice(Engine& engine, int32_t* at, Voice& v, const int16_t* s, int32_t frames, bool changing)
{
    if (changing)
        mix_controlled<Kind>(engine, at, v, s, frames);
    else
        mix_stretch<Kind>(at, v, s, frames);
}

// One fading amplitude: the step is taken before a sample is mixed.
inline int32_t fade(int32_t amp, int32_t step) { return std::max(amp + step, 0); }

int32_t fade_step(int32_t stored, int32_t amp, int32_t divisor)
{
    if (stored != 0)
        return stored;
    const int32_t step = -(amp / std::max(divisor, 1));
    return step != 0 ? step : -1;
}

// The final fade of a dying voice, one sample at a time; the faded amplitudes stay
// local to the call.
template <MixKind Kind>
struct Fader {
    int32_t left, right, step, right_step;

    explicit Fader(const Voice& v)
        : left(v.left_amp), right(v.right_amp), step(v.ramp_step_left), right_step(v.ramp_step_right)
    {
    }
    bool live() const
    {
        if constexpr (Kind == MIX_BOTH)
            return left != 0 || right != 0;
        return left != 0;
    }
    // Adds one sample at `frame`; the step is taken before the sample is mixed.
    void add(int32_t* frame, int32_t s)
    {
        left = fade(left, step);
        add_to(frame[0], left, s);
        if constexpr (Kind == MIX_BOTH) {
            right = fade(right, right_step);
            add_to(frame[1], right, s);
        } else if constexpr (Kind == MIX_CENTRE) {
            add_to(frame[1], left, s);
        }
    }
};

template <MixKind Kind>
void fade_stretch(int32_t* at, const Voice& v, const int16_t* s, int32_t frames)
{
    constexpr int32_t stride = Kind == MIX_MONO ? 1 : 2;
    Fader<Kind> fader(v);
    for (int32_t i = 0; i < frames && fader.live(); ++i)
        fader.add(at + stride * i, s[i]);
}

// The walk without output: where the data run out, and nothing else.
struct NullSink {
    template <typename Reads>
    void run(const Reads&, int64_t, int32_t, int32_t)
    {
    }
    void one(int16_t) {}
};

// The mono and stereo mixing of a voice's walk, interpolating and adding each stretch
// in one pass: the same sums, in the same order, as resampling the block first and
// mixing it by stretches between control points. A control point falls before the
// sample that needs it, so one at the very end of a block waits for the next block,
// and once the envelope has finished the rest of the walk only moves the position.
template <bool Mono>
struct MixSink {
    const SynthKernels& k;
    Voice& v;
    int32_t* at;
    const bool changing;
    int32_t period = 1;
    int32_t until = 0;   // samples before the next control point
    bool done = false;
    int32_t left = 0, right = 0;
    uint8_t status = 0;   // as the last control point left it

    MixSink(Engine& engine, Voice& voice, int32_t* mix, bool amplitude_changes)
        : k(synth_kernels()), v(voice), at(mix), changing(amplitude_changes)
    {
        status = v.status;
        if (changing) {
            period = std::max(engine.samples_per_control.load(), 1);
            until = v.control_countdown;
            if (until == 0) {
                until = period;
                done = control_update(v);
                status = v.status;
            }
        }
        load_amplitudes();
    }

    // One-sided and centred voices add through the stereo form, the other side adding
    // 0 (which changes no value): the sums are those of their own routines.
    void load_amplitudes()
    {
        left = v.left_amp;
        if constexpr (!Mono) {
            switch (v.pan_mode) {
            case PAN_BOTH: right = v.right_amp; break;
            case PAN_LEFT: right = 0; break;
            case PAN_RIGHT:
                right = v.left_amp;
                left = 0;
                break;
            default: right = v.left_amp; break;
            }
        }
    }

    // Before a sample, when the control period has run out: false once the voice finished.
    bool control_point()
    {
        const bool finished = control_update(v);
        status = v.status;
        if (finished) {
            done = true;
            return false;
        }
        until = period;
        load_amplitudes();
        return true;
    }

    void add(const voice_walk::DirectReads& r, int64_t p, int32_t inc, const AmpSegment* segments, int32_t count)
    {
        if constexpr (Mono)
            k.mix_interpolated_mono(at, r.d, r.readable, p, inc, segments, count);
        else
            k.mix_interpolated_stereo(at, r.d, r.readable, p, inc, segments, count);
    }
    void add(const voice_walk::ClampedReads& r, int64_t p, int32_t inc, const AmpSegment* segments, int32_t count)
    {
        int32_t* frame = at;
        for (int32_t i = 0; i < count; ++i) {
            for (int32_t j = 0; j < segments[i].frames; ++j, p += inc, frame += Mono ? 1 : 2) {
                const int32_t s = voice_walk::interpolate(r, p);
                add_to(frame[0], segments[i].left, s);
                if constexpr (!Mono)
                    add_to(frame[1], segments[i].right, s);
            }
        }
    }
    void add_one(int32_t* frame, int32_t s)
    {
        add_to(frame[0], left, s);
        if constexpr (!Mono)
            add_to(frame[1], right, s);
    }

    // A stretch of the walk, cut at the control points into segments that one kernel
    // call mixes: the control points run first, which they may, since they and the walk
    // touch different fields of the voice.
    template <typename Reads>
    void run(const Reads& r, int64_t p, int32_t inc, int32_t n)
    {
        constexpr int32_t stride = Mono ? 1 : 2;
        constexpr int32_t SEGMENTS = 64;
        while (n > 0 && !done) {
            AmpSegment segments[SEGMENTS];
            int32_t count = 0, frames = 0;
            while (frames < n && count < SEGMENTS) {
                if (changing && until == 0 && !control_point())
                    break;
                const int32_t m = changing ? std::min(n - frames, until) : n - frames;
                segments[count++] = {.frames = m, .left = left, .right = right};
                frames += m;
                until -= m;
            }
            if (count > 0)
                add(r, p, inc, segments, count);
            p += static_cast<int64_t>(frames) * inc;
            n -= frames;
            at += frames * stride;
        }
    }
    void one(int16_t s)
    {
        if (done || (changing && until == 0 && !control_point()))
            return;
        add_one(at, s);
        at += Mono ? 1 : 2;
        --until;
    }

    // The control period carries over to the next block, unless the voice finished.
    void finish()
    {
        if (changing && !done)
            v.control_countdown = until;
    }
};

template <MixKind Kind>
struct FadeSink {
    static constexpr int32_t stride = Kind == MIX_MONO ? 1 : 2;
    int32_t* at;
    Fader<Kind> fader;

    template <typename Reads>
    void run(const Reads& r, int64_t p, int32_t inc, int32_t n)
    {
        for (int32_t i = 0; i < n && fader.live(); ++i, p += inc, at += stride)
            fader.add(at, voice_walk::interpolate(r, p));
    }
    void one(int16_t s)
    {
        if (fader.live()) {
            fader.add(at, s);
            at += stride;
        }
    }
};

template <MixKind Kind>
void fade_walk(int32_t* at, Voice& v, int32_t frames, voice_walk::LoopKind kind)
{
    FadeSink<Kind> sink{at, Fader<Kind>(v)};
    voice_walk::walk(sink, v, frames, kind);
}

template <bool Mono>
void mix_walk(Engine& engine, int32_t* at, Voice& v, int32_t frames, bool changing, voice_walk::LoopKind kind)
{
    MixSink<Mono> sink(engine, v, at, changing);
    voice_walk::walk(sink, v, frames, kind);
    sink.finish();
    // The walk frees a voice at its data's end, after the control points ran; they ran
    // on a free voice then, and one that finished there is dying.
    if (v.status == VOICE_FREE && sink.status == VOICE_DYING)
        v.status = VOICE_DYING;
}

// A voice at its sample's own pitch and rate: interpolated and mixed in one pass.
void add_walked_voice(Engine& engine, int32_t* at, Voice& v, int32_t frames)
{
    const voice_walk::LoopKind kind = voice_walk::loop_kind(v, *v.sample);
    const bool changing = v.envelope_increment != 0 || v.tremolo_phase_increment != 0;
    // The mixing must see the status the whole block's walk leaves: a voice whose data
    // run out in this block is free at its control points already, and a dying one is
    // then mixed, not faded. Only a walk that plays no loop can end.
    if (kind == voice_walk::LOOP_NONE && (changing || v.status == VOICE_DYING)) {
        Voice trial = v;
        NullSink none;
        voice_walk::walk(none, trial, frames, kind);
        if (trial.status == VOICE_FREE)
            v.status = VOICE_FREE;
    }
    const bool mono = (engine.current_output->encoding & ENCODING_MONO) != 0;
    if (v.status == VOICE_DYING) {
        v.ramp_step_left = fade_step(v.ramp_step_left, v.left_amp, v.ramp_divisor);
        if (mono) {
            fade_walk<MIX_MONO>(at, v, frames, kind);
        } else {
            switch (v.pan_mode) {
            case PAN_BOTH:
                v.ramp_step_right = fade_step(v.ramp_step_right, v.right_amp, v.ramp_divisor);
                fade_walk<MIX_BOTH>(at, v, frames, kind);
                break;
            case PAN_LEFT: fade_walk<MIX_ONE_SIDE>(at, v, frames, kind); break;
            case PAN_RIGHT: fade_walk<MIX_ONE_SIDE>(at + 1, v, frames, kind); break;
            default: fade_walk<MIX_CENTRE>(at, v, frames, kind); break;
            }
        }
        v.status = VOICE_FREE;
        return;
    }
    if (mono)
        mix_walk<true>(engine, at, v, frames, changing, kind);
    else
        mix_walk<false>(engine, at, v, frames, changing, kind);
}

}  // namespace

void add_voice_to_mix(Engine& engine, int32_t* at, Voice& v, int32_t frames)
{
    if (v.sample->sample_rate != 0) {
        add_walked_voice(engine, at, v, frames);
        return;
    }
    // Prepared data are mixed from the sample itself; the count may come back
    // lowered (to 0 even) when the data ran out.
    const int16_t* s = resample_block(engine, v, frames);
    if (v.status == VOICE_DYING) {
        mix_fade_out(engine, at, v, s, frames);
        v.status = VOICE_FREE;
        return;
    }
    const bool changing = v.envelope_increment != 0 || v.tremolo_phase_increment != 0;
    if (engine.current_output->encoding & ENCODING_MONO) {
        mix_voice<MIX_MONO>(engine, at, v, s, frames, changing);
        return;
    }
    switch (v.pan_mode) {
    case PAN_BOTH: mix_voice<MIX_BOTH>(engine, at, v, s, frames, changing); break;
    case PAN_LEFT: mix_voice<MIX_ONE_SIDE>(engine, at, v, s, frames, changing); break;
    case PAN_RIGHT: mix_voice<MIX_ONE_SIDE>(engine, at + 1, v, s, frames, changing); break;
    default: mix_voice<MIX_CENTRE>(engine, at, v, s, frames, changing); break;
    }
}

void mix_fade_out(Engine& engine, int32_t* at, Voice& v, const int16_t* s, int32_t frames)
{
    v.ramp_step_left = fade_step(v.ramp_step_left, v.left_amp, v.ramp_divisor);
    if (engine.current_output->encoding & ENCODING_MONO) {
        fade_stretch<MIX_MONO>(at, v, s, frames);
        return;
    }
    switch (v.pan_mode) {
    case PAN_BOTH:
        v.ramp_step_right = fade_step(v.ramp_step_right, v.right_amp, v.ramp_divisor);
        fade_stretch<MIX_BOTH>(at, v, s, frames);
        break;
    case PAN_LEFT: fade_stretch<MIX_ONE_SIDE>(at, v, s, frames); break;
    case PAN_RIGHT: fade_stretch<MIX_ONE_SIDE>(at + 1, v, s, frames); break;
    default: fade_stretch<MIX_CENTRE>(at, v, s, frames); break;
    }
}

bool control_update(Voice& v)
{
    const int32_t r = envelope_step(v);
    if (r == 1 && v.envelope_increment != 0)
        return true;
    if ((v.control_update_count & 3) == 0 && v.tremolo_phase_increment != 0)
        advance_tremolo(v);
    compute_amplitude(v);
    ++v.control_update_count;
    return false;
}

int32_t envelope_step(Voice& v)
{
    if (v.envelope_increment == 0)
        return 0;
    if (v.envelope_volume == v.envelope_target && envelope_next_stage(v) == 1)
        return 1;
    v.envelope_volume = wrap_add(v.envelope_volume, v.envelope_increment);
    const bool passed = v.envelope_increment < 0 ? v.envelope_volume < v.envelope_target
                                                 : v.envelope_volume > v.envelope_target;
    if (passed) {
        v.envelope_volume = v.envelope_target;
        return envelope_next_stage(v);
    }
    return 0;
}

int32_t envelope_next_stage(Voice& v)
{
    for (;;) {
        if (v.envelope_stage > 4) {
            v.status = VOICE_DYING;
            return 1;
        }
        if (v.envelope_stage == 3 && v.status >= VOICE_ON && (v.sample->modes & MODE_SUSTAIN)) {
            v.envelope_increment = 0;
            return 0;
        }
        const int32_t k = v.envelope_stage;
        v.envelope_target = v.sample->envelope_offset[k];
        v.envelope_increment = v.envelope_target < v.envelope_volume ? negate_saturating(v.sample->envelope_rate[k])
                                                                      : v.sample->envelope_rate[k];
        ++v.envelope_stage;
        if (v.envelope_target != v.envelope_volume)
            return 0;
    }
}

constexpr double ENVELOPE_FACTOR = 1.0 / ENVELOPE_FULL;   // an envelope level to 0..1
static_assert(ENVELOPE_FACTOR == 9.84438004032258e-07);
constexpr double TREMOLO_SCALE = 1.0 / 600;   // a depth of 127 swings the loudness by 127/600
static_assert(TREMOLO_SCALE == 0.0016666666666666668);

// The left and right products are not in the same order, and must stay so: each
// order rounds in its own way, and the two can differ by one step.
void compute_amplitude(Voice& v)
{
    const double e = (v.sample->modes & MODE_ENVELOPE) ? v.envelope_volume * ENVELOPE_FACTOR : 1.0;
    v.left_amp = std::min(saturate_to_int32(v.tremolo_factor * v.left_volume * e * 2048), 4095);
    if (v.pan_mode == PAN_BOTH)
        v.right_amp = std::min(saturate_to_int32(v.right_volume * v.tremolo_factor * e * 2048), 4095);
}

void advance_tremolo(Voice& v)
{
    if (v.tremolo_sweep_count != 0) {
        v.tremolo_depth = wrap_add(v.tremolo_depth, v.tremolo_sweep_increment);
        --v.tremolo_sweep_count;
    }
    const int32_t t = volume_curve()[std::clamp(v.tremolo_depth >> 17, 0, 127)];
    v.tremolo_phase = wrap_add(v.tremolo_phase, v.tremolo_phase_increment);
    if (v.tremolo_phase >= 0x40000)
        v.tremolo_phase -= 0x40000;
    v.tremolo_factor = 1.0 - lookup_sine(v.tremolo_phase >> 8) * t * TREMOLO_SCALE;
}
