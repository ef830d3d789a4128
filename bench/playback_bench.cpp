// Real-time playback at 44100 Hz stereo: whether the wave-out driver paces the engine
// to the device's clock (ten seconds of sound through SDL's disk driver at its own
// real-time delay should take ten seconds), and how much of a block's duration the
// engine needs to compute the block with all 128 voices busy (below 1 plays without
// gaps; the rest of the time is the machine's to spare).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_songs.h"
#include "output/drivers.h"
#include "platform/audio_device.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "tests/support/test_patch_set.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t BLOCK_FRAMES = 8192;
constexpr int32_t RATE = 44100;

// `seconds` of chords on two channels, one every half second.
std::string chord_song(int32_t seconds)
{
    MidiTrack piano, pad;
    piano.program(0, 0, 0);
    pad.program(0, 1, 1);
    for (int32_t beat = 0; beat < 2 * seconds; ++beat) {
        const int32_t root = 48 + (beat * 5) % 12;
        for (const int32_t k : {0, 4, 7})
            piano.note_on(0, 0, root + k, 90);
        for (const int32_t k : {0, 4, 7})
            piano.note_off(k == 0 ? 480 : 0, 0, root + k);
        pad.note_on(0, 1, root - 12, 70).note_off(480, 1, root - 12);
    }
    return midi_file(1, 480, {piano.end(), pad.end()});
}


TempDir& patch_dir()
{
    static TempDir dir;
    static const bool written = (write_test_patch_set(dir.path().string()), true);
    (void)written;
    return dir;
}

void set_format(OutputDriver& d, int32_t voices)
{
    d.encoding = ENCODING_16BIT;
    d.rate = RATE;
    d.envelope_rate = 1225;
    d.polyphony = voices;
    d.buffer_count = 3;
}

// The wave-out driver behind a record that notes when the first block went out.
OutputDriver paced_driver{};
Clock::time_point first_write;
int32_t paced_writes = 0;

int paced_write(Engine& engine, int32_t* samples, int32_t frames)
{
    if (paced_writes++ == 0)
        first_write = Clock::now();
    return engine.wave_out_driver.write(engine, samples, frames);
}

void BM_PacingThroughTheDiskDriver(benchmark::State& state)
{
    install_recording_control();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    unsetenv("SDL_DISKAUDIODELAY");   // the driver's own: one period of sleep per period played
    TempDir& dir = patch_dir();
    const std::string midi = dir.write("ten.mid", chord_song(8));
    const OutputDriver saved = engine.wave_out_driver;
    double audio_seconds = 0, wall_seconds = 0;
    for (auto _ : state) {
        set_format(engine.wave_out_driver, 32);
        paced_driver = engine.wave_out_driver;
        paced_driver.write = paced_write;
        paced_writes = 0;
        engine.playing = 1;
        if (render_through_driver(paced_driver, dir.path().string(), midi) != CC_END_OF_SONG) {
            state.SkipWithError(("no playback: " + recorded_text()).c_str());
            break;
        }
        engine.playing = 0;
        // The device plays every queued buffer whole; close returned once it had.
        wall_seconds += std::chrono::duration<double>(Clock::now() - first_write).count();
        audio_seconds += static_cast<double>(paced_writes) * BLOCK_FRAMES / RATE;
    }
    engine.playing = 0;
    engine.wave_out_driver = saved;
    state.counters["audio_s"] = audio_seconds / static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall_seconds / static_cast<double>(state.iterations());
    state.counters["wall_per_audio"] = wall_seconds / audio_seconds;
}
BENCHMARK(BM_PacingThroughTheDiskDriver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A record that takes the blocks and drops them, so that only the engine is timed.
int32_t blocks_taken = 0;
int64_t voices_seen = 0;   // active voices summed over the blocks
int drop_open(Engine&) { return 0; }
void drop_nothing(Engine&) {}
int drop_write(Engine& engine, int32_t* samples, int32_t)
{
    convert_to_s16(samples, 2 * BLOCK_FRAMES);   // what the device driver does to each block
    ++blocks_taken;
    voices_seen += engine.active_voices;
    return 0;
}

void BM_EngineTimePerBlock(benchmark::State& state)
{
    install_recording_control();
    TempDir& dir = patch_dir();
    static const std::string midi = dir.write("dense.mid", dense_song());
    OutputDriver dropping{};
    set_format(dropping, static_cast<int32_t>(state.range(0)));
    dropping.handle = -1;
    dropping.open = drop_open;
    dropping.close = drop_nothing;
    dropping.write = drop_write;
    dropping.drain = drop_nothing;
    dropping.discard = drop_nothing;
    dropping.id = "drop";
    double cpu_seconds = 0;
    int64_t blocks = 0;
    voices_seen = 0;
    for (auto _ : state) {
        blocks_taken = 0;
        const std::clock_t start = std::clock();
        (void)render_through_driver(dropping, dir.path().string(), midi);
        cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        blocks += blocks_taken;
    }
    const double block_seconds = static_cast<double>(BLOCK_FRAMES) / RATE;
    state.counters["ms_per_block"] = 1000 * cpu_seconds / static_cast<double>(blocks);
    state.counters["mean_voices"] = static_cast<double>(voices_seen) / static_cast<double>(blocks);
    state.counters["block_fraction"] = cpu_seconds / static_cast<double>(blocks) / block_seconds;
}
BENCHMARK(BM_EngineTimePerBlock)->Arg(128)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
