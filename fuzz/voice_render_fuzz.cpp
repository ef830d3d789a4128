// Plays a patch of fuzzed sample headers (loop points and modes, rates, root and key
// range, envelope, LFOs, the data length) through the engine: notes anywhere on the
// keyboard, pitch bends up to the widest range, sustain and releases, for a bounded
// number of frames. Every read of the resampler must stay inside the sample data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/playback.h"
#include "engine/voices.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/render_inputs.h"
#include "instruments/patch_config.h"
#include "instruments/patch_loader.h"
#include "midi/midi_event.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "records/random.h"
#include "synth/tables.h"

namespace {

// Event times stop at 32768 frames, four blocks of 8192, which leaves half of BLOCK_BUDGET for the
// tail.
constexpr int32_t SONG_FRAMES_MAX = 1 << 15;
constexpr int32_t BLOCK_BUDGET = 8;   // the song and its tail, 8192 frames a block

// Turns the input left after the patch into a song on channels 0 and 1, both set to program 0, the
// slot that the patch is put in. Times never decrease, and even with no input left the list holds
// its start and end events.
std::vector<MidiEvent> song_events(FuzzReader& in)
{
    std::vector<MidiEvent> list;
    list.push_back(MidiEvent{0, 0, EV_START, 0, 0});
    int32_t time = 0;
    for (int32_t c = 0; c < 2; ++c)
        list.push_back(MidiEvent{0, static_cast<uint8_t>(c), EV_PROGRAM, 0, 0});
    for (int32_t i = 0; i < VOICE_EVENTS_MAX && !in.done(); ++i) {
        // Braces evaluate left to right, so the four bytes are taken in field order.
        const FuzzEvent e{in.u8(), in.u8(), in.u8(), in.u8()};
        // The top bit of `a` picks the channel and the rest the key: 188 is channel 1, key 60.
        MidiEvent m{time, static_cast<uint8_t>(e.a >> 7), EV_NOTE_ON, static_cast<uint8_t>(e.a & 127),
                    static_cast<uint8_t>(e.b & 127)};
        switch (e.kind % 8) {
        case FE_NOTE_ON: break;
        case FE_NOTE_OFF: m.type = EV_NOTE_OFF; break;
        case FE_PITCH_BEND: m.type = EV_PITCH_BEND; break;
        // Events with a single value carry it in data1, so `b` replaces the key there.
        case FE_BEND_RANGE: m.type = EV_BEND_RANGE, m.data1 = m.data2; break;
        case FE_SUSTAIN: m.type = EV_SUSTAIN, m.data1 = m.data2; break;
        case FE_PAN: m.type = EV_PAN, m.data1 = m.data2; break;
        case FE_KEY_PRESSURE: m.type = EV_KEY_PRESSURE; break;
        case FE_SILENCE:
            // Bit 0 wins over bit 1: a `b` of 3 gives all sounds off, 2 resets controllers, 4
            // gives all notes off.
            m.type = (e.b & 1) ? EV_ALL_SOUNDS_OFF : (e.b & 2) ? EV_RESET_CONTROLLERS : EV_ALL_NOTES_OFF;
            break;
        }
        list.push_back(m);
        // The gap delays the next event, not this one; 255 is 4080 frames, so nine such gaps reach
        // the cap.
        time = std::min(time + e.gap * 16, SONG_FRAMES_MAX);
    }
    list.push_back(MidiEvent{time, 0, EV_END, 0, 0});
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs on the first input only; the engine is then shared by every later run, so settings that
    // vary are assigned anew below.
    static const std::string base = [] {
        install_quiet_message_hooks();
        engine.control_interface = &fuzz_control;
        build_tables();
        engine.preparation_budget = FUZZ_PREPARATION_BUDGET;
        return fuzz_temp_dir() + "/voice";
    }();
    FuzzReader in{data, size};
    const uint8_t output = in.u8(), options = in.u8(), fixed_note = in.u8();
    // Static because the engine is handed its address; a copy, so the format and polyphony set
    // here leave null_output_driver alone.
    static OutputDriver driver = null_output_driver;
    choose_output_format(driver, output);
    driver.polyphony = 1 + ((options >> 2) & 7);
    set_current_output(engine, &driver);
    engine.effects = (output & RENDER_REVERB) != 0;
    engine.normalize = (output & RENDER_NORMALIZE) != 0;
    engine.fast_attack = (output & RENDER_FAST_ATTACK) != 0;
    engine.sustain_setting = options & RENDER_SUSTAIN;

    PatchFile patch;
    const int32_t sample_count = 1 + in.u8() % 4;
    for (int32_t i = 0; i < sample_count; ++i) {
        bool raw_length = false;
        uint16_t stored = 0;
        PatchSample s = read_sample_fields(in, raw_length, stored);
        for (uint16_t k = 0; k < stored; ++k)
            s.data.push_back(in.u8());
        patch.samples.push_back(std::move(s));
    }
    const std::string bytes = patch_bytes(patch);
    if (!write_whole_file(base + ".pat", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        std::abort();
    // Reset before the load, since loading a patch draws random numbers too; the same input then
    // replays alike.
    engine.random_state = 0;
    const int32_t note = (options & RENDER_FIXED_NOTE) ? fixed_note & 127 : -1;
    Instrument* instrument = load_patch(engine, base.c_str(), -1, -1, note);
    if (instrument == nullptr)
        return 0;

    std::vector<MidiEvent> list = song_events(in);
    InstrumentSlot& slot = (*engine.melodic_banks[0])[0];
    slot.instrument = instrument;
    fuzz_blocks_left = BLOCK_BUDGET;
    (void)play_events(engine, list.data(), list.back().time);
    // Voices and slot let go of the instrument before it is released, and the next run starts with
    // neither pointing at it.
    clear_voices(engine);
    slot.instrument = nullptr;
    release_instrument(instrument);
    return 0;
}
