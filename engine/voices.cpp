/*
 * Assigns notes to entries of a fixed voice table and moves those voices between on, sustained,
 * released, dying and free. A note takes a free voice or, failing that, the quietest one that is
 * neither on nor dying; start_voice then picks the instrument and sample and sets pitch, volume
 * and envelope. Note-off, the pedal and the all-notes event share release_voice, while
 * all-sounds-off marks voices as dying. Zeroed memory reads as a free voice, and both starting a
 * note and clearing the table depend on that.
 */
#include "engine/voices.h"

#include <algorithm>
#include <cstring>

#include "engine/controllers.h"
#include "instruments/patch_config.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "records/random.h"
#include "synth/fixed_point.h"
#include "synth/mixer.h"
#include "synth/tables.h"


namespace {

// The loaded instrument of slot `index` in table `number`, or null.
Instrument* slot_instrument(const std::array<InstrumentBank*, 128>& table, int32_t number, int32_t index)
{
    // A number with no table gives null like an empty slot, so the caller falls back to table 0.
    if (number < 0 || number > 127 || table[number] == nullptr)
        return nullptr;
    Instrument* instrument = (*table[number])[index].instrument;
    // INSTRUMENT_NEEDED is a marker, not an instrument, and must not be dereferenced.
    return instrument == INSTRUMENT_NEEDED ? nullptr : instrument;
}

Instrument* choose_instrument(Engine& engine, int32_t channel, int32_t note)
{
    const Channel& c = engine.channels[channel];
    if (channel == engine.drum_channel) {
        Instrument* drum = slot_instrument(engine.drum_sets, c.bank, note);
        return drum != nullptr ? drum : slot_instrument(engine.drum_sets, 0, note);
    }
    // A program of -1 selects the default instrument whatever the bank.
    if (c.program == -1)
        return engine.default_instrument;
    const int32_t program = c.program & 127;
    Instrument* melodic = slot_instrument(engine.melodic_banks, c.bank, program);
    return melodic != nullptr ? melodic : slot_instrument(engine.melodic_banks, 0, program);
}

int32_t voice_level(const Voice& v)
{
    // In the other modes left_amp alone carries the level.
    return v.pan_mode == PAN_BOTH ? std::max(v.left_amp, v.right_amp) : v.left_amp;
}

template <typename Action>
void for_channel_voices(Engine& engine, int32_t channel, Action action)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        if (engine.voices[i].status != VOICE_FREE && engine.voices[i].channel == channel)
            action(engine.voices[i]);
    }
}

Voice* find_held_note(Engine& engine, const MidiEvent& event)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        Voice& v = engine.voices[i];
        // Sustained voices do not match, so a second note-off cannot reach a note the pedal is
        // holding. If one key has two voices on, the first in the table is taken.
        if (v.status == VOICE_ON && v.channel == event.channel && v.note == event.data1)
            return &v;
    }
    return nullptr;
}

}  // namespace

int32_t pan_mode_for(Engine& engine, int32_t panning)
{
    // Mono output needs no split, whatever the panning. In stereo 0..4 is left, 61..67 centre and
    // 124 upwards right; 60 and 68 still use both sides.
    if (engine.current_output->encoding & ENCODING_MONO)
        return PAN_CENTRE;
    if (panning < 5)
        return PAN_LEFT;
    if (panning > 123)
        return PAN_RIGHT;
    if (panning > 60 && panning < 68)
        return PAN_CENTRE;
    return PAN_BOTH;
}

void note_on(Engine& engine, const MidiEvent& event)
{
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        if (engine.voices[i].status == VOICE_FREE) {
            start_voice(engine, event, engine.voices[i]);
            return;
        }
    }
    Voice* chosen = nullptr;
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        Voice& v = engine.voices[i];
        // Leaves sustained and released voices as candidates.
        if (v.status == VOICE_ON || v.status == VOICE_DYING)
            continue;
        // With equal levels the earlier voice in the table is kept.
        if (chosen == nullptr || voice_level(v) < voice_level(*chosen))
            chosen = &v;
    }
    if (chosen == nullptr)
        return;   // every voice is held or dying: the note is dropped
    chosen->status = VOICE_FREE;
    start_voice(engine, event, *chosen);
}

void start_voice(Engine& engine, const MidiEvent& event, Voice& v)
{
    // Wipes whatever the voice played before; the early return below relies on this to leave it
    // free.
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    const int32_t channel = event.channel & 15;
    const int32_t note = event.data1 & 127;
    const Instrument* instrument = choose_instrument(engine, channel, note);
    if (instrument == nullptr || instrument->sample_count < 1)
        return;   // the voice stays free

    const Sample* first = &instrument->samples[0];
    // A nonzero note in the first sample overrides the key: with 60 there, every key sounds at the
    // frequency of note 60.
    v.base_frequency = note_frequency[first->note != 0 ? first->note & 127 : note];
    const Sample* sample = first;
    if (channel != engine.drum_channel) {
        // Expects samples in rising order of frequency. With ranges 100-200 and 300-400, a
        // frequency of 350 takes the second; 250 lies in the gap and keeps the first. Above all
        // ranges the last sample is used.
        for (int32_t s = 0; s < instrument->sample_count; ++s) {
            const Sample& candidate = instrument->samples[s];
            if (candidate.low_freq > v.base_frequency)
                break;
            sample = &candidate;
            if (candidate.high_freq > v.base_frequency)
                break;
        }
    }
    v.sample = const_cast<Sample*>(sample);
    v.status = VOICE_ON;
    v.channel = static_cast<uint8_t>(channel);
    v.note = static_cast<uint8_t>(note);
    v.velocity = event.data2;

    // Velocity 64 or less gives 0.7, 80 gives 1.7 and 100 or more gives 2.95.
    v.vibrato_depth_scale = (std::clamp<int32_t>(v.velocity, 64, 100) - 64) * 0.0625 + 0.7;
    v.tremolo_factor = 1.0;
    v.ramp_divisor = engine.current_output->rate / 2;

    v.tremolo_sweep_count = sample->tremolo_sweep;
    v.tremolo_sweep_increment = sample->tremolo_sweep_increment;
    v.tremolo_phase_increment = sample->tremolo_phase_increment;
    v.vibrato_sweep_increment = sample->vibrato_sweep_increment;
    v.vibrato_phase_increment = sample->vibrato_phase_increment;
    v.vibrato_period = sample->vibrato_period;
    // The factor is 1 at the full depth scale of 2.95 and about 4.2 at 0.7, so softer notes get a
    // larger sweep count.
    v.vibrato_sweep_count = saturate_to_int32(2.95 / v.vibrato_depth_scale * sample->vibrato_sweep * 0.1);

    // Each note's vibrato starts at its own phase and runs -8 % .. +7 % off the patch's rate.
    const int32_t r = random_number(engine);
    // One random number supplies both phase and rate offset.
    v.vibrato_phase = r & 1023;
    // With r = 3, d is 4 and an increment of 1000 becomes 1040. An r of 0 gives -7, though other
    // multiples of 16 give +7.
    const int32_t d = r == 0 ? -7 : 7 - (r & 15);
    v.vibrato_phase_increment += static_cast<int32_t>(static_cast<int64_t>(d) * v.vibrato_phase_increment / 100);

    // -1 means the channel has set no panning, so the sample's own is used.
    v.panning = engine.channels[channel].panning != -1 ? engine.channels[channel].panning : sample->panning;
    v.pan_mode = pan_mode_for(engine, v.panning);
    // A sample recorded at the output rate and played at its root frequency gets a step of 16384;
    // an octave higher gives 32768.
    v.increment_ratio = (sample->sample_rate * 16384.0) /
                        (static_cast<double>(engine.current_output->rate) * static_cast<double>(sample->root_freq));

    // Comes after the ratio, velocity and panning are set, since these calls read them;
    // compute_amplitude runs last, on the finished volumes and envelope.
    update_frequency(engine, v);
    update_volumes(engine, v);
    if (sample->modes & MODE_ENVELOPE)
        envelope_next_stage(v);
    compute_amplitude(v);
}

void note_off(Engine& engine, const MidiEvent& event)
{
    Voice* v = find_held_note(engine, event);
    if (v == nullptr)
        return;
    // With the pedal down the note is only marked, and release_sustained lets it go later.
    if (engine.channels[event.channel & 15].sustain != 0)
        v->status = VOICE_SUSTAINED;
    else
        release_voice(*v);
}

void release_voice(Voice& v)
{
    v.status = VOICE_RELEASED;
    // Without MODE_SUSTAIN only the status changes and the envelope carries on as it was.
    if (v.sample->modes & MODE_SUSTAIN) {
        v.envelope_stage = 3;
        envelope_next_stage(v);
        compute_amplitude(v);
    }
}

void key_pressure(Engine& engine, const MidiEvent& event)
{
    Voice* v = find_held_note(engine, event);
    if (v == nullptr)
        return;
    // The pressure replaces the velocity in the volume product; the vibrato depth scale keeps the
    // value from the note's start.
    v->velocity = event.data2;
    update_volumes(engine, *v);
    compute_amplitude(*v);
}

void release_sustained(Engine& engine, int32_t channel)
{
    for_channel_voices(engine, channel, [](Voice& v) {
        if (v.status == VOICE_SUSTAINED)
            release_voice(v);
    });
}

void all_notes_off(Engine& engine, int32_t channel)
{
    const bool pedal_down = engine.channels[channel].sustain != 0;
    for_channel_voices(engine, channel, [pedal_down](Voice& v) {
        // Voices already sustained or released are left alone, so no release is started twice.
        if (v.status != VOICE_ON)
            return;
        if (pedal_down)
            v.status = VOICE_SUSTAINED;
        else
            release_voice(v);
    });
}

void all_sounds_off(Engine& engine, int32_t channel)
{
    for_channel_voices(engine, channel, [](Voice& v) {
        // Depends on the numeric order of the status values. A dying voice stays in the table, is
        // still mixed and cannot be taken by note_on.
        if (v.status >= VOICE_ON)
            v.status = VOICE_DYING;
    });
}

void clear_voices(Engine& engine)
{
    // Covers the whole array, including entries beyond voice_count.
    std::memset(static_cast<void*>(engine.voices.data()), 0, sizeof engine.voices);
}
