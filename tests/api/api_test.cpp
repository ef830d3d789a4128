// The public door: settings refused outside their ranges, renders into a sink, two
// renderers at once on two threads, and a stop from another thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "orvastel/orvastel.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_patch_set.h"

namespace {

using orvastel::Renderer;
using orvastel::Settings;

bool append(void* context, const unsigned char* bytes, size_t count)
{
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

std::string chords()
{
    MidiTrack t;
    t.program(0, 0, 0).program(0, 1, 1);
    for (int i = 0; i < 6; ++i)
        t.note_on(i == 0 ? 0 : 240, 0, 60 + i, 100).note_on(0, 1, 48 + i, 90).note_off(240, 0, 60 + i);
    t.note_off(480, 1, 53).end(480);
    return midi_file(0, 480, {t});
}

std::string drums()
{
    MidiTrack t;
    t.program(0, 2, 2);
    for (int i = 0; i < 10; ++i)
        t.note_on(i == 0 ? 0 : 120, 9, i % 2 == 0 ? 36 : 38, 110).note_on(0, 2, 70, 80).note_off(120, 2, 70);
    t.end(240);
    return midi_file(0, 240, {t});
}

class Api : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.file("patches"));
        write_test_patch_set(dir_.file("patches"));
        dir_.write("patches/swapped.cfg", "bank 0\n0 pluck\n1 piano\n2 pad\ndrumset 0\n36 snare\n38 kick amp=60\n");
        chords_ = dir_.write("chords.mid", chords());
        drums_ = dir_.write("drums.mid", drums());
    }
    std::unique_ptr<Renderer> renderer(const Settings& settings, const char* config,
                                       std::shared_ptr<orvastel::SharedPatches> patches = nullptr)
    {
        std::string error;
        auto r = Renderer::create(settings, error, std::move(patches));
        EXPECT_NE(r, nullptr) << error;
        if (r == nullptr)
            return nullptr;
        r->add_patch_path(dir_.file("patches"));
        EXPECT_TRUE(r->load_patch_config(config, error)) << error;
        return r;
    }
    TempDir dir_;
    std::string chords_, drums_;
};

struct RangeCase {
    const char* name;
    void (*spoil)(Settings&);
    const char* error;
};
const RangeCase range_cases[] = {
    {"RateLow", [](Settings& s) { s.play_rate = 3999; }, "PlayRate: 4000..192000"},
    {"RateHigh", [](Settings& s) { s.play_rate = 192001; }, "PlayRate: 4000..192000"},
    {"EnvelopeAboveRate", [](Settings& s) { s.envelope_rate = s.play_rate + 1; }, "EnvelopeRate: 1..PlayRate"},
    {"EnvelopeZero", [](Settings& s) { s.envelope_rate = 0; }, "EnvelopeRate: 1..PlayRate"},
    {"NoVoice", [](Settings& s) { s.polyphony = 0; }, "Polyphony: 1..128"},
    {"TooManyVoices", [](Settings& s) { s.polyphony = 129; }, "Polyphony: 1..128"},
    {"Loud", [](Settings& s) { s.volume = 801; }, "Volume: 0..800"},
    {"ReverbTime", [](Settings& s) { s.reverb_time = -1; }, "ReverbTime: 0..250"},
    {"ReverbVol", [](Settings& s) { s.reverb_vol = 101; }, "ReverbVol: 0..100"},
};

TEST(ApiSettings, OutOfRangeIsRefusedNamingTheRange)
{
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        c.spoil(s);
        std::string error;
        EXPECT_EQ(Renderer::create(s, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_NE(Renderer::create(Settings{}, error), nullptr) << error;
}

// Three renderers at once over one set of shared patches: two at the same rate (so they
// read the same prepared data) with different loading options and configurations, one
// at another rate and format. Each gives the bytes it gives alone, with patches of its own.
TEST_F(Api, RenderersAtOnceOverSharedPatchesGiveTheBytesEachGivesAlone)
{
    Settings first;   // 44100 Hz stereo 16-bit, 32 voices
    first.effects = true;
    first.reverb_time = 120;
    Settings second;
    second.play_rate = 22050;
    second.envelope_rate = 1225;
    second.stereo = false;
    second.sixteen_bit = false;
    second.polyphony = 4;
    second.volume = 150;
    Settings third;
    third.normalize = true;
    third.fast_attack = true;
    third.seed = 99;
    const Settings* settings[3] = {&first, &second, &third};
    const char* configs[3] = {"test.cfg", "swapped.cfg", "swapped.cfg"};
    const std::string songs[3] = {chords_, drums_, chords_};

    std::string alone[3], together[3];
    for (int i = 0; i < 3; ++i) {
        auto r = renderer(*settings[i], configs[i]);
        ASSERT_NE(r, nullptr);
        std::string error;
        ASSERT_EQ(r->render_file(songs[i], append, &alone[i], error), orvastel::RENDER_FINISHED) << error;
    }
    const auto shared = orvastel::make_shared_patches(int64_t{1} << 30, 0);   // the patches here are fresh
    std::unique_ptr<Renderer> renderers[3];
    for (int i = 0; i < 3; ++i) {
        renderers[i] = renderer(*settings[i], configs[i], shared);
        ASSERT_NE(renderers[i], nullptr);
    }
    orvastel::RenderResult results[3] = {orvastel::RENDER_FAILED, orvastel::RENDER_FAILED, orvastel::RENDER_FAILED};
    std::string errors[3];
    {
        std::thread threads[3];
        for (int i = 0; i < 3; ++i)
            threads[i] = std::thread([&, i] {
                // Twice: the second song of each finds every patch prepared.
                for (int round = 0; round < 2 && (round == 0 || results[i] == orvastel::RENDER_FINISHED); ++round) {
                    together[i].clear();
                    results[i] = renderers[i]->render_file(songs[i], append, &together[i], errors[i]);
                }
            });
        for (std::thread& t : threads)
            t.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], orvastel::RENDER_FINISHED) << errors[i];
        EXPECT_TRUE(together[i] == alone[i]) << together[i].size() << " bytes together, " << alone[i].size();
    }
    // Whole frames of each format: 4 bytes a frame, then 1; and sound, not silence.
    EXPECT_EQ(alone[0].size() % 4, 0u);
    EXPECT_NE(alone[0].find_first_not_of('\0'), std::string::npos);
    EXPECT_NE(alone[1].find_first_not_of('\x80'), std::string::npos);
    EXPECT_NE(alone[0].size() / 4, alone[1].size());   // different rates, different lengths
    EXPECT_TRUE(alone[2] != alone[0]);                  // other patches, options and seed
}

TEST_F(Api, SongsFromMemoryAndFailuresToRead)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    std::string from_file, from_bytes, error;
    ASSERT_EQ(r->render_file(chords_, append, &from_file, error), orvastel::RENDER_FINISHED) << error;
    const std::string song = chords();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(song.data()), song.size());
    ASSERT_EQ(r->render_bytes(bytes, append, &from_bytes, error), orvastel::RENDER_FINISHED) << error;
    EXPECT_TRUE(from_bytes == from_file);

    std::string none;
    EXPECT_EQ(r->render_file(dir_.file("missing.mid"), append, &none, error), orvastel::RENDER_FAILED);
    EXPECT_EQ(error, dir_.file("missing.mid") + ": not found");
    EXPECT_EQ(r->render_bytes({}, append, &none, error), orvastel::RENDER_FAILED);
    EXPECT_EQ(error, "-: not a MIDI file");
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(r->load_patch_config("no-such.cfg", error));
    EXPECT_EQ(error, "no-such.cfg: not found");
}

// The stop waits for the render to be under way (its first block), and the render waits
// for the stop, so the test holds however fast or slow the machine is.
TEST_F(Api, AStopFromAnotherThreadEndsTheRender)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    struct Handshake {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false, stopped = false;
        int64_t blocks = 0;
    } h;
    auto sink = [](void* context, const unsigned char*, size_t) {
        auto& h = *static_cast<Handshake*>(context);
        std::unique_lock lock(h.lock);
        ++h.blocks;
        h.started = true;
        h.changed.notify_all();
        h.changed.wait(lock, [&] { return h.stopped; });
        return true;
    };
    MidiTrack t;
    t.program(0, 0, 1).note_on(0, 0, 60, 100).note_off(480 * 200, 0, 60).end();   // 100 s at 120 bpm
    const std::string long_song = dir_.write("long.mid", midi_file(0, 480, {t}));
    orvastel::RenderResult result = orvastel::RENDER_FAILED;
    std::string error;
    std::thread render([&] { result = r->render_file(long_song, sink, &h, error); });
    {
        std::unique_lock lock(h.lock);
        h.changed.wait(lock, [&] { return h.started; });
        r->request_stop();
        h.stopped = true;
        h.changed.notify_all();
    }
    render.join();
    EXPECT_EQ(result, orvastel::RENDER_STOPPED) << error;
    // 100 s are about 540 blocks of 8192 frames at 44100 Hz: the stop came long before.
    EXPECT_LT(h.blocks, 10);
}

}  // namespace
