/*
 * Synthesises a small set of patch files with their configuration, and renders MIDI files with
 * them through an output driver. The general render entry makes the driver current, builds the
 * tables, reads the configuration and resets the random and MIDI state before it opens the driver,
 * renders and closes it. The WAV entry sets up the engine's own file driver and then goes through
 * the general one.
 */
#include "tests/support/test_patch_set.h"

#include <cmath>
#include <fstream>
#include <vector>

#include "engine/render.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"
#include "synth/tables.h"
#include "tests/support/patch_writer.h"
#include "tests/support/test_engine.h"

namespace {

void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

PatchFile one_sample(PatchSample sample)
{
    PatchFile file;
    file.samples.push_back(std::move(sample));
    return file;
}

// A waveform of `periods` whole periods at 44100 Hz, with some harmonics.
std::vector<int16_t> tone(int32_t frames, int32_t periods, double amplitude, double brightness)
{
    std::vector<int16_t> v(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        // With a whole number of periods in the buffer, the frame after the last would equal the
        // first, so the tone loops without a step.
        const double x = 6.283185307179586 * periods * i / frames;
        const double s = std::sin(x) + brightness * std::sin(2 * x) / 2 + brightness * std::sin(3 * x) / 3;
        v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * s));
    }
    return v;
}

}  // namespace

std::string write_test_patch_set(const std::string& dir)
{
    // 4410 frames holding 40 periods: 400 Hz at 44100 Hz.
    PatchSample piano = pcm16_sample(tone(4410, 40, 9000, 0.6), 0x01 | 0x04 | 0x40);
    piano.loop_start = 0;
    // Loop points are in bytes here: 4410 frames of two bytes put the end at 8820, the whole
    // waveform.
    piano.loop_end = 4410 * 2;
    piano.root_freq = 400000;
    piano.envelope_rates = {0x3F, 0xCC, 0xC6, 0x3F, 0x3F, 0x3F};
    piano.envelope_offsets = {0xF6, 0xD0, 0xA0, 0x10, 0x00, 0x00};
    piano.vibrato_sweep = 40;
    piano.vibrato_rate = 200;
    piano.vibrato_depth = 30;
    write(dir + "/piano.pat", patch_bytes(one_sample(piano)));

    PatchFile pad;
    // In 2205 frames, 10 periods make 200 Hz and 20 make 400 Hz, which root_freq states in
    // thousandths of a hertz. The two key ranges meet at 261626.
    for (int32_t part = 0; part < 2; ++part) {
        PatchSample s = pcm16_sample(tone(2205, 10 + 10 * part, 7000, 1.0), 0x01 | 0x04 | 0x08 | 0x20 | 0x40);
        s.loop_start = 400;
        s.loop_end = 2205 * 2 - 400;
        s.root_freq = 200000 * (1 + part);
        s.low_freq = part == 0 ? 0 : 261626;
        s.high_freq = part == 0 ? 261626 : 12543854;
        s.envelope_rates = {0xC8, 0x3F, 0x3F, 0xD0, 0x3F, 0x3F};
        s.envelope_offsets = {0xF6, 0xF6, 0xF6, 0x00, 0x00, 0x00};
        s.tremolo_sweep = 20;
        s.tremolo_rate = 100;
        s.tremolo_depth = 40;
        s.balance = part == 0 ? 3 : 12;
        pad.samples.push_back(std::move(s));
    }
    write(dir + "/pad.pat", patch_bytes(pad));

    std::vector<int8_t> pluck(8820);
    for (size_t i = 0; i < pluck.size(); ++i) {
        const double decay = std::exp(-static_cast<double>(i) / 2000.0);
        // The sign flips every 55 samples, which makes a square wave with a period of 110 samples.
        pluck[i] = static_cast<int8_t>(std::lround(100 * decay * ((i / 55) % 2 == 0 ? 1 : -1)));
    }
    PatchSample p = pcm8_sample(pluck, 0x02);
    p.root_freq = 400909;   // 44100 / 110
    write(dir + "/pluck.pat", patch_bytes(one_sample(p)));

    std::vector<int16_t> kick(6000);
    double phase = 0;
    for (size_t i = 0; i < kick.size(); ++i) {
        // The frequency falls from 170 Hz towards 50 Hz, so the phase is summed step by step;
        // computing it from i and the current frequency would bend the pitch.
        phase += 6.283185307179586 * (50.0 + 120.0 * std::exp(-static_cast<double>(i) / 600.0)) / 44100.0;
        kick[i] = static_cast<int16_t>(std::lround(20000 * std::exp(-static_cast<double>(i) / 1800.0) * std::sin(phase)));
    }
    write(dir + "/kick.pat", patch_bytes(one_sample(pcm16_sample(kick))));

    std::vector<int16_t> snare(5000);
    uint32_t x = 1;
    for (size_t i = 0; i < snare.size(); ++i) {
        // A fixed seed and wrapping unsigned arithmetic repeat the same noise on every run. The
        // upper 16 bits, read as signed, scale to the range from -1 to just below 1.
        x = x * 1103515245u + 12345u;
        const double noise = static_cast<int16_t>(x >> 16) / 32768.0;
        // Stored back to front: the loader reverses it.
        snare[snare.size() - 1 - i] = static_cast<int16_t>(std::lround(12000 * noise * std::exp(-static_cast<double>(i) / 900.0)));
    }
    PatchSample s = pcm16_sample(snare, 0x01 | 0x10);
    // Bytes 9000 to 10000 are the last 500 stored frames, which are the first 500 of the sound
    // before it was stored back to front.
    s.loop_start = 9000;
    s.loop_end = 10000;
    write(dir + "/snare.pat", patch_bytes(one_sample(s)));

    const std::string config = dir + "/test.cfg";
    write(config, "bank 0\n0 piano\n1 pad amp=80\n2 pluck pan=-50\ndrumset 0\n36 kick\n38 snare amp=70\n");
    return config;
}

int render_through_driver(OutputDriver& driver, const std::string& dir, const std::string& midi)
{
    set_current_output(engine, &driver);
    build_tables();
    // Remembers the directory added last, so repeated renders from it do not add the same search
    // path again.
    static std::string added;
    if (added != dir) {
        add_patch_path(engine, dir.c_str());
        added = dir;
    }
    const std::string config = dir + "/test.cfg";
    if (read_patch_config(engine, config.c_str()) != 0)
        return -100;
    engine.random_state = 0;
    reset_midi_reader_state(engine);
    if (driver.open(engine) != 0)
        return -101;
    const int result = render_file(engine, midi.c_str());
    driver.close(engine);
    return result;
}

int render_with_test_patches(const std::string& dir, const std::string& midi, const std::string& wav, int voices)
{
    engine.wav_file_driver.rate = 44100;
    engine.wav_file_driver.encoding = ENCODING_16BIT;
    engine.wav_file_driver.envelope_rate = 1225;
    engine.wav_file_driver.polyphony = voices;
    // The driver is lent a pointer into the caller's string, so it is cleared again once the
    // render is over.
    engine.wav_file_driver.file_name = const_cast<char*>(wav.c_str());
    const int result = render_through_driver(engine.wav_file_driver, dir, midi);
    engine.wav_file_driver.file_name = nullptr;
    return result;
}
