// Whole renders with the bundled patch set, as orvastel-render makes them (44100 Hz
// stereo 16-bit into a WAV file): the demo song, a dense song that keeps all 128
// voices busy, and a song of ten and a half minutes. Reports "x_realtime" (seconds of
// audio per second of rendering) and "peak_MiB" (the process's resident high-water
// mark while the file renders).
//
// The patch set and demo are found beside the build's bench/ directory (data/), or
// in the directory named by the first argument after the benchmark options.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/render.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"
#include "synth/tables.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

std::filesystem::path data_dir;

// Sixteen channels of eight-note chords on slow-release pads and strings, struck on
// every beat for a minute: far more notes than 128 voices.
std::string dense_song()
{
    std::vector<MidiTrack> tracks(16);
    for (int ch = 0; ch < 16; ++ch) {
        MidiTrack& t = tracks[static_cast<size_t>(ch)];
        if (ch != 9)
            t.program(0, ch, 48 + (ch * 5) % 48).controller(0, ch, 7, 60);
        for (int beat = 0; beat < 120; ++beat) {
            for (int n = 0; n < 8; ++n) {
                const int key = ch == 9 ? 35 + (beat + n * 6) % 47 : 36 + (beat * 5 + ch * 3 + n * 7) % 48;
                t.note_on(n == 0 && beat > 0 ? 40 : 0, ch, key, 70 + n * 5);
            }
            for (int n = 0; n < 8; ++n) {
                const int key = ch == 9 ? 35 + (beat + n * 6) % 47 : 36 + (beat * 5 + ch * 3 + n * 7) % 48;
                t.note_off(n == 0 ? 440 : 0, ch, key);
            }
        }
        t.end(480);
    }
    return midi_file(1, 480, tracks);
}

// Ten and a half minutes at 120 beats per minute: bass, chords, a melody and drums.
std::string long_song()
{
    const int beats = 1260;
    std::vector<MidiTrack> tracks(4);
    tracks[0].program(0, 0, 33);
    tracks[1].program(0, 1, 0);
    tracks[2].program(0, 2, 73);
    for (int b = 0; b < beats; ++b) {
        const int root = 36 + (b / 4 % 4) * 5 % 12;
        tracks[0].note_on(b == 0 ? 0 : 240, 0, root, 96).note_off(240, 0, root);
        for (int n = 0; n < 3; ++n)
            tracks[1].note_on(n == 0 && b > 0 ? 60 : 0, 1, root + 24 + n * 4 - (n == 2), 70);
        for (int n = 0; n < 3; ++n)
            tracks[1].note_off(n == 0 ? 420 : 0, 1, root + 24 + n * 4 - (n == 2));
        const int key = 72 + (b * 7) % 12;
        tracks[2].note_on(b == 0 ? 0 : 240, 2, key, 90).note_off(240, 2, key);
        tracks[3].note_on(b == 0 ? 0 : 240, 9, b % 2 == 0 ? 36 : 38, 100).note_off(120, 9, b % 2 == 0 ? 36 : 38);
        tracks[3].note_on(0, 9, 42, 70).note_off(120, 9, 42);
    }
    for (MidiTrack& t : tracks)
        t.end(480);
    return midi_file(1, 480, tracks);
}

double resident_high_water_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void reset_resident_high_water()
{
    // Linux resets VmHWM to the current resident size when "5" is written here.
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool start_up()
{
    static const bool ok = [] {
        build_tables();
        const std::string patches = (data_dir / "patches").string();
        add_patch_path(engine, patches.c_str());
        return read_patch_config(engine, (patches + "/orvastel.cfg").c_str()) == 0;
    }();
    return ok;
}

void render_corpus_file(benchmark::State& state, const std::string& song, int32_t polyphony)
{
    if (!start_up()) {
        state.SkipWithError("the bundled patch set was not found; build the orvastel_data target");
        return;
    }
    TempDir dir;
    const std::string path = song.empty() ? (data_dir / "demo.mid").string() : dir.write("song.mid", song);
    engine.wav_file_driver.rate = 44100;
    engine.wav_file_driver.encoding = ENCODING_16BIT;
    engine.wav_file_driver.envelope_rate = 1225;
    engine.wav_file_driver.polyphony = polyphony;
    set_current_output(engine, &engine.wav_file_driver);
    engine.output_level_percent = 70;

    double audio_seconds = 0, peak = 0;
    for (auto _ : state) {
        install_recording_control();
        engine.random_state = 0;
        reset_midi_reader_state(engine);
        reset_resident_high_water();
        set_wav_file_name(engine, path.c_str(), dir.path().c_str());
        if (engine.wav_file_driver.open(engine) != 0 || render_file(engine, path.c_str()) != CC_END_OF_SONG) {
            state.SkipWithError("render failed");
            return;
        }
        engine.wav_file_driver.close(engine);
        audio_seconds += engine.wav.wav_bytes_written / (4.0 * 44100);
        peak = std::max(peak, resident_high_water_mib());
    }
    state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = audio_seconds / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = peak;
}

void BM_RenderDemo(benchmark::State& state) { render_corpus_file(state, "", 64); }
void BM_RenderDense128Voices(benchmark::State& state)
{
    static const std::string song = dense_song();
    render_corpus_file(state, song, 128);
}
void BM_RenderLongSong(benchmark::State& state)
{
    static const std::string song = long_song();
    render_corpus_file(state, song, 64);
}

BENCHMARK(BM_RenderDemo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderDense128Voices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderLongSong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (argc > 1)
        data_dir = argv[1];
    else if (n > 0)
        data_dir = std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path().parent_path() / "data";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
