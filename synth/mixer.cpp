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

// The final fade of a dying voice; the faded amplitudes stay local to the call.
template <MixKind Kind>
void fade_stretch(int32_t* at, const Voice& v, const int16_t* s, int32_t frames)
{
    int32_t left = v.left_amp;
    const int32_t step = v.ramp_step_left;
    if constexpr (Kind == MIX_BOTH) {
        int32_t right = v.right_amp;
        const int32_t right_step = v.ramp_step_right;
        for (int32_t i = 0; i < frames && (left != 0 || right != 0); ++i) {
            left = fade(left, step);
            right = fade(right, right_step);
            add_to(at[2 * i], left, s[i]);
            add_to(at[2 * i + 1], right, s[i]);
        }
    } else {
        constexpr int32_t stride = Kind == MIX_MONO ? 1 : 2;
        for (int32_t i = 0; i < frames && left != 0; ++i) {
            left = fade(left, step);
            add_to(at[stride * i], left, s[i]);
            if constexpr (Kind == MIX_CENTRE)
                add_to(at[stride * i + 1], left, s[i]);
        }
    }
}

}  // namespace

void add_voice_to_mix(Engine& engine, int32_t* at, Voice& v, int32_t frames)
{
    // The count may come back lowered (to 0 even) when the data ran out.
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
