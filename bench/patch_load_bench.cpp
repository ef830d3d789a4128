// Loading a 128-program patch set: 44100 Hz 16-bit looping samples loaded for a
// 22050 Hz output, so every sample passes the anti-alias filter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "instruments/patch_loader.h"
#include "output/drivers.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "tests/support/patch_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

constexpr int PROGRAMS = 128;
constexpr int SAMPLES_PER_PATCH = 4;
constexpr int FRAMES = 12000;

// Writes the patch files to a temporary directory that lives as long as the set, and sums their
// sample frames for the throughput figure.
struct PatchSet {
    TempDir dir;
    std::vector<std::string> names;
    int64_t frames = 0;

    PatchSet()
    {
        for (int p = 0; p < PROGRAMS; ++p) {
            PatchFile file;
            for (int s = 0; s < SAMPLES_PER_PATCH; ++s) {
                // Lengths differ by sample and program, from 12000 frames up to 12000 + 3000 +
                // 4699 = 19699.
                const int frames_here = FRAMES + 1000 * s + 37 * p;
                PatchSample sample = pcm16_sample(sine_wave(frames_here, 40 + p + 10 * s, 24000),
                                                  0x01 | 0x04 | 0x20 | 0x40);
                // Loop points are byte offsets, two per frame. Halving first drops an odd frame:
                // 12037 gives 12036, still a whole 16-bit sample.
                sample.loop_start = 2 * (frames_here / 2);
                sample.loop_end = 2 * (frames_here - 100);
                // The ranges must not overlap: 8176 to 3000000, then 3008176 to 6000000, and so
                // on.
                sample.low_freq = 8176 + 3000000 * s;
                sample.high_freq = 3000000 * (s + 1);
                sample.tremolo_sweep = sample.tremolo_rate = sample.tremolo_depth = 20;
                sample.vibrato_sweep = sample.vibrato_rate = sample.vibrato_depth = 30;
                file.samples.push_back(std::move(sample));
                frames += frames_here;
            }
            names.push_back(dir.file("program" + std::to_string(p)));
            dir.write("program" + std::to_string(p) + ".pat", patch_bytes(file));
        }
    }
};

void BM_LoadPatchSet(benchmark::State& state)
{
    // Static, because the library may call this function several times while it settles the
    // iteration count; the files are written once, outside the timed loop.
    static const PatchSet set;
    engine.current_output = &engine.wave_out_driver;
    // The engine is shared with the other code in this process, so both rates are put back at the
    // end.
    const int32_t saved_rate = engine.current_output->rate;
    const int32_t saved_control_rate = engine.control_rate;
    engine.current_output->rate = 22050;
    engine.control_rate = 1230;
    for (auto _ : state) {
        for (const std::string& name : set.names) {
            Instrument* instrument = load_patch(engine, name.c_str(), -1, -1, -1);
            if (instrument == nullptr) {
                state.SkipWithError("a patch failed to load");
                break;
            }
            benchmark::DoNotOptimize(instrument->samples[0].data[0]);
            // Released inside the timed loop, so the figure includes freeing and memory does not
            // grow with the iterations.
            release_instrument(instrument);
        }
    }
    // An item is one source frame, counted before resampling.
    state.SetItemsProcessed(state.iterations() * set.frames);
    state.counters["frames"] = static_cast<double>(set.frames);
    engine.current_output->rate = saved_rate;
    engine.control_rate = saved_control_rate;
}
BENCHMARK(BM_LoadPatchSet)->Unit(benchmark::kMillisecond);

}  // namespace
