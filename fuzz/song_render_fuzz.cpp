// The whole render path on one input that holds a MIDI file and up to four patch
// files (the layout is in render_inputs.h): the MIDI reader, the patch
// configuration's slots, the patch loader, the engine and an output driver (the WAV
// file driver or one that drops the blocks), for a bounded number of blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/render.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/render_inputs.h"
#include "instruments/patch_config.h"
#include "instruments/patch_loader.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"
#include "synth/tables.h"

namespace {

constexpr int32_t BLOCK_BUDGET = 8;   // 8192 frames a block

// Each patch plays on several programs and drum keys, with and without a fixed key,
// amplification and panning of its slot.
const char* const CONFIG =
    "bank 0\n"
    "0 p0\n1 p1\n2 p2\n3 p3\n"
    "4 p0 note=60\n5 p1 amp=300 pan=0\n6 p2 note=127 pan=127\n7 p3 note=0 amp=0\n"
    "drumset 0\n"
    "35 p0\n36 p1\n38 p2\n42 p3\n49 p0 note=20\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = [] {
        install_quiet_message_hooks();
        engine.control_interface = &fuzz_control;
        build_tables();
        engine.preparation_budget = FUZZ_PREPARATION_BUDGET;
        const std::string d = fuzz_temp_dir();
        const std::string config = d + "/fuzz.cfg";
        if (!write_whole_file(config, reinterpret_cast<const uint8_t*>(CONFIG), std::char_traits<char>::length(CONFIG)))
            std::abort();
        add_patch_path(engine, d.c_str());
        if (read_patch_config(engine, config.c_str()) != 0)
            std::abort();
        return d;
    }();
    FuzzReader in{data, size};
    const uint8_t output = in.u8(), options = in.u8();
    std::string midi;
    std::string patches[SONG_PATCHES];
    int32_t patch_count = 0;
    while (!in.done()) {
        const uint8_t kind = in.u8();
        const size_t length = std::min<size_t>(in.u16(), size - std::min(size, in.at));
        const std::string bytes(reinterpret_cast<const char*>(data) + in.at, length);
        in.at += length;
        if (kind == 0)
            midi = bytes;
        else if (kind == 1 && patch_count < SONG_PATCHES)
            patches[patch_count++] = bytes;
    }
    // Every run writes every file, so nothing of the last input is left to load.
    for (int32_t i = 0; i < SONG_PATCHES; ++i) {
        const std::string& p = patches[i];
        if (!write_whole_file(dir + "/p" + std::to_string(i) + ".pat", reinterpret_cast<const uint8_t*>(p.data()), p.size()))
            std::abort();
    }
    // The song is read from memory; its name only names the WAV file.
    const std::string song = dir + "/song.mid";
    const std::span<const uint8_t> song_bytes(reinterpret_cast<const uint8_t*>(midi.data()), midi.size());

    OutputDriver* driver = (options & RENDER_WAV_FILE) ? &engine.wav_file_driver : &null_output_driver;
    choose_output_format(*driver, output);
    driver->polyphony = 1 + 4 * ((options >> 2) & 7);
    set_current_output(engine, driver);
    engine.effects = (output & RENDER_REVERB) != 0;
    engine.normalize = (output & RENDER_NORMALIZE) != 0;
    engine.fast_attack = (output & RENDER_FAST_ATTACK) != 0;
    engine.sustain_setting = options & RENDER_SUSTAIN;
    engine.exact_timing = (options & RENDER_EXACT_TIMING) != 0;
    engine.random_state = 0;
    reset_midi_reader_state(engine);
    fuzz_blocks_left = BLOCK_BUDGET;

    if (driver == &engine.wav_file_driver) {
        set_wav_file_name(engine, song.c_str(), dir.c_str());
        if (engine.wav_file_driver.open(engine) != 0)
            std::abort();
        (void)render_midi_bytes(engine, song_bytes, song.c_str());
        engine.wav_file_driver.close(engine);
    } else {
        (void)render_midi_bytes(engine, song_bytes, song.c_str());
    }
    return 0;
}
