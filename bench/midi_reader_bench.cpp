// Reading and building a long format-1 song: 16 tracks of 20000 events each (about
// six minutes at 120 beats per minute), the tracks' events interleaved in time so
// that every track's merge walk passes the events of the tracks before it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "tests/support/midi_writer.h"
#include "tests/support/test_engine.h"

namespace {

constexpr int TRACKS = 16;
constexpr int EVENTS_PER_TRACK = 20000;

std::string long_song()
{
    std::vector<MidiTrack> tracks;
    for (int t = 0; t < TRACKS; ++t) {
        MidiTrack track;
        track.running_status(true).program(0, t, t * 7 % 128).controller(0, t, 7, 100);
        for (int i = 0; i < EVENTS_PER_TRACK / 2 - 1; ++i) {
            const int key = 36 + (i * 5 + t) % 60;
            track.note_on(t % 3 == 0 ? 0 : 12 + t % 5, t, key, 80).note_on(24 - t % 5, t, key, 0);
        }
        if (t == 0)
            track.tempo(0, 400000);   // at the end, so the builder's tempo path runs once
        tracks.push_back(track.end());
    }
    return midi_file(1, 480, tracks);
}

int quiet_message(const char*, ...) { return 0; }

void BM_ParseAndBuild(benchmark::State& state)
{
    ControlInterface quiet{};
    quiet.message = quiet_message;
    engine.control_interface = &quiet;
    engine.wav_file_driver.rate = 44100;
    set_current_output(engine, &engine.wav_file_driver);

    std::string bytes = long_song();
    int64_t events = 0;
    for (auto _ : state) {
        FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
        int32_t count = 0, length = 0;
        MidiEvent* list = parse_midi_file(engine, file, &count, &length);
        std::fclose(file);
        if (list == nullptr) {
            state.SkipWithError("the generated song did not parse");
            break;
        }
        benchmark::DoNotOptimize(list);
        std::free(list);
        events += count;
        state.counters["song_seconds"] = length / 44100.0;
    }
    for (InstrumentSlot& slot : *engine.melodic_banks[0])
        slot.instrument = nullptr;
    state.SetItemsProcessed(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseAndBuild)->Unit(benchmark::kMillisecond);

}  // namespace
