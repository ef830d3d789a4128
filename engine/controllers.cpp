/*
 * Works out a voice's frequency, sampling step and left and right volumes from its own note data
 * and the state of its channel. Volume and panning changes walk the voice table and follow each
 * new volume with compute_amplitude, while a pitch change touches only frequency and step. The
 * bend ratio is cached in the channel with 0.0 meaning not yet computed, so code that changes the
 * bend or its range must zero it.
 */
#include "engine/controllers.h"

#include <cstdlib>

#include "engine/voices.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "synth/fixed_point.h"
#include "synth/mixer.h"
#include "synth/tables.h"

namespace {

// Released and dying voices fail this test, so a channel volume or pan event leaves the tail of a
// note as it was.
bool key_held(const Voice& v) { return v.status == VOICE_ON || v.status == VOICE_SUSTAINED; }

}  // namespace

void update_frequency(Engine& engine, Voice& v)
{
    if (v.sample->sample_rate == 0)
        return;   // prepared at the output rate for its key: the data fix the pitch
    v.frequency = v.base_frequency;
    Channel& c = engine.channels[v.channel];
    const int32_t b = c.pitch_bend;
    // 8192 is no bend; a value outside 0..16383 is ignored and the note plays unbent.
    if (b != 8192 && (b & ~0x3FFF) == 0) {
        const int32_t d = b - 8192;
        // The ratio is built from the size of the bend alone, so bends of 4096 and 12288 both ask
        // for 4096 * bend_range; the first then divides by it and the second multiplies.
        if (c.bend_factor == 0.0)
            c.bend_factor = pitch_ratio(std::abs(d) * c.bend_range);
        if (d > 0)
            v.frequency = saturate_to_int32(v.base_frequency * c.bend_factor);
        else
            v.frequency = saturate_to_int32(v.base_frequency / c.bend_factor);
    }
    const int32_t increment = saturate_to_int32(v.increment_ratio * v.frequency);
    // A negative step stays negative: a pitch change alters the speed, not the direction.
    v.sample_increment = v.sample_increment < 0 ? negate_saturating(increment) : increment;
}

// Three curve values of 127, sample volume and gain 1 give a voice volume just over 1.5.
constexpr double VOLUME_SCALE = 1.0 / 1365588;
static_assert(VOLUME_SCALE == 7.322852866311069e-07);
constexpr double PAN_STEP = 1.0 / 128;   // panning 0..127 to a share of the volume

// The products run left to right in this order: regrouping them changes the last bit.
void update_volumes(Engine& engine, Voice& v)
{
    const Channel& c = engine.channels[v.channel];
    const std::array<uint8_t, 128>& curve = volume_curve();
    const double a = curve[v.velocity & 127] * curve[c.volume & 127] *
                     curve[c.expression & 127] * v.sample->volume * engine.output_gain * VOLUME_SCALE;
    v.left_volume = a;
    switch (v.pan_mode) {
    // Panning 96 gives the right side 0.75 of a and the left the remaining 0.25. The other modes
    // set left_volume alone.
    case PAN_BOTH:
        v.right_volume = v.panning * a * PAN_STEP;
        v.left_volume = a - v.right_volume;
        break;
    case PAN_CENTRE: v.left_volume = a * 0.5; break;
    default: break;
    }
}

void update_channel_volumes(Engine& engine, int32_t channel)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        Voice& v = engine.voices[i];
        if (v.channel == channel && key_held(v)) {
            update_volumes(engine, v);
            compute_amplitude(v);
        }
    }
}

void update_channel_panning(Engine& engine, int32_t channel)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        Voice& v = engine.voices[i];
        if (v.channel == channel && key_held(v)) {
            v.panning = engine.channels[channel].panning;
            // The mode must follow the new panning before update_volumes, which chooses the split
            // by it.
            v.pan_mode = pan_mode_for(engine, v.panning);
            update_volumes(engine, v);
            compute_amplitude(v);
        }
    }
}

void update_channel_pitch(Engine& engine, int32_t channel)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        // Unlike volume and panning, a bend also reaches released and dying voices.
        if (engine.voices[i].status != VOICE_FREE && engine.voices[i].channel == channel)
            update_frequency(engine, engine.voices[i]);
    }
}

void reset_channel_controllers(Engine& engine, int32_t channel)
{
    Channel& c = engine.channels[channel];
    // Bank, program, panning and bend range keep their values.
    c.volume = 90;
    c.expression = 127;
    c.sustain = 0;
    c.pitch_bend = 8192;
    c.bend_factor = 0.0;
}
