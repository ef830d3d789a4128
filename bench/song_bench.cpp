// Whole-song rendering at 44100 Hz stereo: seconds of audio per CPU second, with 32 and
// with 128 voices on a song dense enough to keep every voice busy.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "bench/bench_songs.h"
#include "records/control_interface.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_patch_set.h"

namespace {


void BM_RenderDenseSong(benchmark::State& state)
{
    install_recording_control();
    static TempDir dir;
    static const std::string midi = [] {
        write_test_patch_set(dir.path().string());
        return dir.write("dense.mid", dense_song());
    }();
    const std::string wav = dir.file("dense.wav");
    double audio_seconds = 0, cpu_seconds = 0;
    for (auto _ : state) {
        const std::clock_t start = std::clock();
        render_with_test_patches(dir.path().string(), midi, wav, static_cast<int>(state.range(0)));
        cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        audio_seconds += static_cast<double>(recorder().total_times.back()) / 44100.0;
    }
    state.counters["x_realtime"] = audio_seconds / cpu_seconds;
    state.counters["audio_s"] = audio_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderDenseSong)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
