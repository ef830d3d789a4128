// The public player over a device stepped by hand (each poll of the driver plays one
// buffer): a scripted front end's commands, what the device and the saved file were
// given, and the report of each way a song ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvastel/player.h"
#include "tests/support/fake_audio_device.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_patch_set.h"

namespace {

using orvastel::PlayCommand;
using orvastel::Player;
using orvastel::PlayReport;
using orvastel::Settings;

// `seconds` long: a note on every beat at 120 beats a minute.
std::string beats(int32_t seconds)
{
    MidiTrack t;
    t.program(0, 0, 0);
    for (int32_t beat = 0; beat < 2 * seconds; ++beat)
        t.note_on(beat == 0 ? 0 : 240, 0, 60 + beat % 12, 100).note_off(240, 0, 60 + beat % 12);
    return midi_file(0, 480, {t.end()});
}

// A front end that answers the polls after the song was read from a script: at poll
// `at` (counted from 1), `command` with `argument`; PLAY_ON otherwise.
struct Step {
    int32_t at;
    PlayCommand command;
    int32_t argument;
};

struct Script {
    Player* player = nullptr;
    std::vector<Step> steps;
    bool opened = false;
    int32_t total = -1;
    int32_t polls = 0;                 // after the song was read
    std::vector<int32_t> heard;        // at each of them, before the answer
    std::vector<size_t> device_events; // at each, how much the device had been asked
    std::vector<std::string> lines;
};

PlayCommand scripted(void* context, int32_t* argument)
{
    auto& s = *static_cast<Script*>(context);
    if (s.total < 0)
        return orvastel::PLAY_ON;
    ++s.polls;
    s.heard.push_back(s.player->heard_position());
    s.device_events.push_back(fake_audio().events.size());
    for (const Step& step : s.steps) {
        if (step.at == s.polls) {
            *argument = step.argument;
            return step.command;
        }
    }
    return orvastel::PLAY_ON;
}

class PlayerApi : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.file("patches"));
        write_test_patch_set(dir_.file("patches"));
        song_ = dir_.write("beats.mid", beats(8));
        install_fake_audio();
        fake_audio().on_sleep = [] { fake_play_one(); };
        orvastel::route_messages_to_renderers();
        settings_.play_rate = 22050;
        settings_.envelope_rate = 1225;
    }
    void TearDown() override
    {
        player_.reset();
        remove_fake_audio();
    }

    Player& player()
    {
        std::string error;
        player_ = Player::create(settings_, 3, error);
        EXPECT_NE(player_, nullptr) << error;
        player_->add_patch_path(dir_.file("patches"));
        EXPECT_TRUE(player_->load_patch_config("test.cfg", error)) << error;
        script_.player = player_.get();
        player_->set_message_sink(
            [](void* context, const char* line) { static_cast<Script*>(context)->lines.emplace_back(line); }, &script_);
        player_->set_callbacks({
            .context = &script_,
            .opened = [](void* context) { static_cast<Script*>(context)->opened = true; },
            .command = scripted,
            .waiting = nullptr,
            .total_time = [](void* context, int32_t samples) { static_cast<Script*>(context)->total = samples; },
            .closing = nullptr,
        });
        return *player_;
    }

    TempDir dir_;
    std::string song_;
    Settings settings_;
    Script script_;
    std::unique_ptr<Player> player_;
};

TEST_F(PlayerApi, AForwardAndAQuitEndTheSongWithItsReport)
{
    Player& p = player();
    script_.steps = {{3, orvastel::PLAY_FORWARD, 3 * 22050}, {12, orvastel::PLAY_STOP, 0}};
    const std::string saved = dir_.file("beats.wav");
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, saved, report), orvastel::PLAY_END_STOPPED);
    EXPECT_TRUE(script_.opened);
    EXPECT_EQ(report.end, orvastel::PLAY_END_STOPPED);
    EXPECT_EQ(report.render.result, orvastel::RENDER_STOPPED);
    EXPECT_EQ(report.render.status, orvastel::STATUS_STOPPED);
    EXPECT_EQ(report.render.rate, 22050);
    EXPECT_EQ(report.render.song_samples, script_.total);
    EXPECT_GT(script_.total, 7 * 22050);
    EXPECT_FALSE(report.device_failed);
    EXPECT_FALSE(report.device_lost);
    ASSERT_EQ(script_.polls, 12);
    // The position moved on by the skip, which the blocks queued since cannot explain.
    const auto& events = fake_audio().events;
    const auto queued = std::count(events.begin() + static_cast<ptrdiff_t>(script_.device_events[2]),
                                   events.begin() + static_cast<ptrdiff_t>(script_.device_events[11]), "queue");
    EXPECT_LT(queued * 8192, 3 * 22050);
    EXPECT_GE(script_.heard[11] - script_.heard[2], 3 * 22050);
    EXPECT_LT(script_.heard[11], script_.total);
    // What played is saved, as a WAV file of the song's format.
    EXPECT_EQ(report.save, orvastel::SAVE_WRITTEN);
    const std::string file = read_file(saved);
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ((file.size() - 44) % 2352, 0u);
}

// With no command the saved file is the one a render writes, and the device was given
// the same samples.
TEST_F(PlayerApi, PlayedToItsEndTheSavedFileIsTheRenders)
{
    Player& p = player();
    const std::string saved = dir_.file("played.wav");
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, saved, report), orvastel::PLAY_END_FINISHED);
    EXPECT_EQ(report.render.result, orvastel::RENDER_FINISHED);
    EXPECT_EQ(report.save, orvastel::SAVE_WRITTEN);
    EXPECT_EQ(report.underruns, 0);

    std::string error;
    auto renderer = orvastel::Renderer::create(settings_, error);
    ASSERT_NE(renderer, nullptr) << error;
    renderer->add_patch_path(dir_.file("patches"));
    ASSERT_TRUE(renderer->load_patch_config("test.cfg", error)) << error;
    orvastel::RenderReport rendered;
    const std::string wav = dir_.file("rendered.wav");
    ASSERT_EQ(renderer->write_wav_file(song_, wav, rendered), orvastel::RENDER_FINISHED) << rendered.reason;
    const std::string file = read_file(saved);
    EXPECT_TRUE(file == read_file(wav));

    std::string played;
    for (const std::vector<unsigned char>& buffer : fake_audio().played)
        played.append(buffer.begin(), buffer.end());
    const size_t bytes = static_cast<size_t>(rendered.frames) * 4;
    ASSERT_GE(played.size(), bytes);
    EXPECT_EQ(played.compare(0, bytes, file, 44, bytes), 0);
}

struct EndCase {
    const char* name;
    std::vector<Step> steps;
    orvastel::PlayEnd end;
};

TEST_F(PlayerApi, EachCommandEndsTheSongAsItSays)
{
    const EndCase cases[] = {
        {"next", {{2, orvastel::PLAY_NEXT, 0}}, orvastel::PLAY_END_NEXT},
        {"previous", {{2, orvastel::PLAY_PREVIOUS, 0}}, orvastel::PLAY_END_PREVIOUS},
        {"forward past the end", {{2, orvastel::PLAY_FORWARD, 60 * 22050}}, orvastel::PLAY_END_NEXT},
        {"rewind, then the level, then a stop",
         {{2, orvastel::PLAY_REWIND, 22050}, {3, orvastel::PLAY_VOLUME, -30}, {4, orvastel::PLAY_STOP, 0}},
         orvastel::PLAY_END_STOPPED},
    };
    Player& p = player();
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = Script{};
        script_.player = &p;
        script_.steps = c.steps;
        PlayReport report;
        EXPECT_EQ(p.play_file(song_, "", report), c.end);
        EXPECT_EQ(report.render.result, orvastel::RENDER_STOPPED);
        EXPECT_EQ(report.save, orvastel::SAVE_NONE);
    }
    EXPECT_EQ(p.volume(), 40);   // the level stays for the next song
}

// A hold renders nothing more and the position stands, however long it lasts; silence
// meanwhile is no underrun.
TEST_F(PlayerApi, AHoldRendersNothingUntilItEnds)
{
    Player& p = player();
    // Polls 4 to 23 are the hold's answers within one poll of the engine: as many polls
    // of a song playing on would have rendered seconds of it.
    for (int32_t at = 4; at < 24; ++at)
        script_.steps.push_back({at, orvastel::PLAY_HOLD, 0});
    script_.steps.push_back({40, orvastel::PLAY_STOP, 0});
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, "", report), orvastel::PLAY_END_STOPPED);
    ASSERT_EQ(script_.polls, 40);
    for (int i = 4; i < 24; ++i) {
        EXPECT_EQ(script_.heard[i], script_.heard[3]) << i;
        EXPECT_EQ(script_.device_events[i], script_.device_events[3]) << i;
    }
    EXPECT_GT(script_.heard[39], script_.heard[23]);   // and plays on after it
}

TEST_F(PlayerApi, InputsThatCannotPlayAreRefusedWithTheirReasons)
{
    Player& p = player();
    orvastel::RenderReport refused;
    EXPECT_FALSE(p.check_file(dir_.file("missing.mid"), refused));
    EXPECT_EQ(refused.status, orvastel::STATUS_NOT_FOUND);
    EXPECT_EQ(refused.reason, "not found");
    EXPECT_FALSE(p.check_file(dir_.path().string(), refused));
    EXPECT_EQ(refused.reason, "is a directory");
    EXPECT_TRUE(fake_audio().events.empty());   // the device is not opened for them

    // One that opens and is no MIDI file: the reader's box is a line, and the saved
    // file is gone again.
    const std::string junk = dir_.write("junk.mid", "not a song");
    ASSERT_TRUE(p.check_file(junk, refused));
    PlayReport report;
    EXPECT_EQ(p.play_file(junk, dir_.file("junk.wav"), report), orvastel::PLAY_END_FAILED);
    EXPECT_EQ(report.render.status, orvastel::STATUS_NOT_MIDI);
    EXPECT_EQ(report.render.reason, "not a MIDI file");
    EXPECT_EQ(script_.lines, std::vector<std::string>{"Not a MIDI file"});
    EXPECT_FALSE(std::filesystem::exists(dir_.file("junk.wav")));
    EXPECT_FALSE(report.device_failed);
}

TEST_F(PlayerApi, ADeviceThatDoesNotOpenIsToldAndNothingIsSaved)
{
    fake_audio().open_result = AUDIO_OPEN_FAILED;
    Player& p = player();
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, dir_.file("beats.wav"), report), orvastel::PLAY_END_FAILED);
    EXPECT_TRUE(report.device_failed);
    EXPECT_FALSE(script_.opened);
    EXPECT_EQ(script_.lines, (std::vector<std::string>{"Unable to Open Audio Device", "fake"}));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("beats.wav")));
}

// A device that plays nothing: each wait for it ends as soon as the front end says so,
// and the stop it then gives ends the song, with no device given up as lost.
TEST_F(PlayerApi, AWaitForTheDeviceEndsWhenTheFrontEndSaysSo)
{
    struct Front {
        int32_t checks = 0;
        int32_t polls = 0;
    } front;
    fake_audio().on_sleep = nullptr;
    Player& p = player();
    p.set_callbacks({
        .context = &front,
        .opened = nullptr,
        .command = [](void* context, int32_t*) {
            auto& f = *static_cast<Front*>(context);
            ++f.polls;
            return f.checks >= 5 ? orvastel::PLAY_STOP : orvastel::PLAY_ON;
        },
        .waiting = [](void* context) { return ++static_cast<Front*>(context)->checks >= 5; },
        .total_time = nullptr,
        .closing = nullptr,
    });
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, "", report), orvastel::PLAY_END_STOPPED);
    EXPECT_FALSE(report.device_lost);
    EXPECT_TRUE(script_.lines.empty()) << script_.lines.front();
    EXPECT_GE(front.checks, 5);
    EXPECT_LT(fake_audio().sleeps, 100);   // never near the stall limit
}

// request_stop from another thread ends a hold that would last for ever.
TEST_F(PlayerApi, AStopFromAnotherThreadEndsAHold)
{
    std::atomic<bool> held{false};
    Player& p = player();
    p.set_callbacks({
        .context = &held,
        .opened = nullptr,
        .command = [](void* context, int32_t*) {
            static_cast<std::atomic<bool>*>(context)->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return orvastel::PLAY_HOLD;
        },
        .waiting = nullptr,
        .total_time = nullptr,
        .closing = nullptr,
    });
    std::thread stopper([&] {
        while (!held.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p.request_stop();
    });
    PlayReport report;
    EXPECT_EQ(p.play_file(song_, "", report), orvastel::PLAY_END_STOPPED);
    stopper.join();
    EXPECT_EQ(report.render.status, orvastel::STATUS_STOPPED);
}

TEST(PlayerSettings, OutOfRangeIsRefused)
{
    struct Case {
        const char* name;
        Settings settings;
        int32_t buffers;
        const char* error;
    };
    Settings loud;
    loud.volume = 801;
    Settings from_time_zero;
    from_time_zero.midi_time = true;
    const Case cases[] = {
        {"a setting", loud, 3, "Volume: 0..800"},
        {"no buffer", Settings{}, 0, "Buffers: 1..64"},
        {"too many buffers", Settings{}, 65, "Buffers: 1..64"},
        {"midi time", from_time_zero, 3, "midi_time: play starts at the first note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(Player::create(c.settings, c.buffers, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
