// Load-time cost of preparing one second of 44.1 kHz data: the anti-alias filter
// (played at 22.05 kHz) and the fixed-note cubic pre-resampling. Items are input
// samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/drivers.h"
#include "records/engine.h"
#include "records/instrument.h"
#include "synth/sample_prep.h"
#include "tests/support/test_engine.h"

namespace {

constexpr int32_t VALUES = 44100;

std::vector<int16_t> noise()
{
    std::vector<int16_t> v(VALUES);
    uint32_t x = 12345;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<int16_t>(x >> 16);
    }
    return v;
}

// A heap copy of `values`, padded as the loader leaves it.
Sample heap_sample(const std::vector<int16_t>& values, int64_t length)
{
    Sample s{};
    s.data = static_cast<int16_t*>(std::malloc((values.size() + 2) * 2));
    std::memcpy(s.data, values.data(), values.size() * 2);
    s.data[values.size()] = s.data[values.size() + 1] = values.back();
    s.data_length = length;
    s.sample_rate = 44100;
    s.root_freq = 440000;
    s.note = 69;
    return s;
}

void use_rate(int32_t rate)
{
    static OutputDriver driver = engine.wav_file_driver;
    driver.rate = rate;
    engine.current_output = &driver;
}

void BM_antialias_filter(benchmark::State& state)
{
    use_rate(22050);
    const auto values = noise();
    for (auto _ : state) {
        state.PauseTiming();
        Sample s = heap_sample(values, int64_t{VALUES} * 2);
        state.ResumeTiming();
        antialias_filter(engine, s, VALUES);
        benchmark::DoNotOptimize(s.data);
        std::free(s.data);
    }
    state.SetItemsProcessed(state.iterations() * VALUES);
}
BENCHMARK(BM_antialias_filter);

// range(0): the fixed note; 69 keeps the length, 57 doubles it, 81 halves it.
void BM_resample_to_fixed_note(benchmark::State& state)
{
    use_rate(44100);
    const auto values = noise();
    for (auto _ : state) {
        state.PauseTiming();
        Sample s = heap_sample(values, int64_t{VALUES} << 14);
        s.note = static_cast<uint8_t>(state.range(0));
        state.ResumeTiming();
        resample_to_fixed_note(engine, s);
        benchmark::DoNotOptimize(s.data);
        std::free(s.data);
    }
    state.SetItemsProcessed(state.iterations() * VALUES);
}
BENCHMARK(BM_resample_to_fixed_note)->Arg(57)->Arg(69)->Arg(81);

}  // namespace
