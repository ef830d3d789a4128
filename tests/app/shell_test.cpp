#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/main_commands.h"
#include "app/play_list.h"
#include "app/settings.h"
#include "app/setup_dialogs.h"
#include "app/status_display.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/random.h"
#include "tests/app/fake_view.h"
#include "tests/support/bank_tables.h"
#include "tests/support/fake_audio_device.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "tests/support/test_patch_set.h"

namespace {

struct TimeLineCase {
    bool playing;
    int32_t elapsed, total;
    const char* text;
};

TEST(TimeLine, FormatsElapsedOfTotal)
{
    const TimeLineCase cases[] = {
        {true, 65, 207, " 1:05  of  3:27       "},
        {true, 0, 207, "                            "},    // the first second: blank
        {false, 65, 207, "                            "},   // nothing plays
        {true, 600, 3599, "10:00  of 59:59       "},
        {true, 1, 0, " 0:01  of  0:00       "},
    };
    for (const TimeLineCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = time_line_text(c.playing, c.elapsed / 60, c.elapsed % 60, c.total / 60, c.total % 60);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(time_line_text(true, 1, 5, 3, 27).size(), 22u);
    EXPECT_EQ(time_line_text(true, 0, 0, 3, 27).size(), 28u);
}

TEST(TimeLine, TicksEveryFiveSecondsPerStartedMinute)
{
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 5}, {60, 5}, {61, 10}, {210, 20}, {3600, 300}};
    for (const auto& [seconds, ticks] : cases)
        EXPECT_EQ(tick_frequency(seconds), ticks) << seconds << " s";
}

TEST(TimeLine, StatusTextOverwritesOnlyAsFarAsItReaches)
{
    EXPECT_EQ(overlay_status(" 1:05  of  3:27       ", "Reading MIDI"), "Reading MIDI:27       ");
    EXPECT_EQ(overlay_status("Reading MIDI", "Loading Patches"), "Loading Patches");
    EXPECT_EQ(overlay_status("Loading Patches", std::string(28, ' ')), std::string(28, ' '));
}

TEST(Title, NamesTheCurrentEntry)
{
    const std::vector<std::string> list = {"/music/a.mid", "b.mid", "/music/dir/"};
    EXPECT_EQ(title_text({}, 0, 0), "Orvastel (R1.0.13)");
    EXPECT_EQ(title_text(list, 3, 0), "a.mid - Orvastel (R1.0.13)");
    EXPECT_EQ(title_text(list, 3, 1), "b.mid - Orvastel (R1.0.13)");   // no slash: whole
    EXPECT_EQ(title_text(list, 3, 2), " - Orvastel (R1.0.13)");
    EXPECT_EQ(title_text(list, 0, 1), "Orvastel (R1.0.13)");          // a count of 0 wins
}

struct EnvelopeCase {
    int32_t rate, entered, stored;
};

TEST(OutputDialog, EnvelopeRateRoundsToADivisorOfTheRate)
{
    const EnvelopeCase cases[] = {
        {44100, 1000, 1002}, {44100, 1230, 1225}, {44100, 8820, 8820}, {32000, 8820, 8000},
        {22050, 1230, 1225}, {16000, 1230, 1230}, {11025, 8820, 11025},
        {22050, 500, 1002}, {22050, 20000, 7350}, {44100, -7, 1002},
    };
    for (const EnvelopeCase& c : cases)
        EXPECT_EQ(dialog_envelope_rate(c.rate, c.entered), c.stored) << c.rate << " " << c.entered;
}

TEST(OutputDialog, DecimalEntriesReadLikeAtoi)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"", 0}, {"abc", 0}, {"  42x", 42}, {"-5", -5}, {"+7", 7}, {"99999999999", INT32_MAX}, {"- 3", 0}};
    for (const auto& [text, value] : cases)
        EXPECT_EQ(decimal_entry(text), value) << '"' << text << '"';
}

std::string song(int32_t seconds)
{
    MidiTrack track;
    track.note_on(0, 0, 60, 100).note_off(static_cast<uint32_t>(seconds) * 192, 0, 60).end();
    return midi_file(0, 96, {track});
}

// The desktop start-up with the fake view, the INI beside a program in a temporary
// directory, the test patch set, and the WAV driver chosen from the Output menu.
class Shell : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.file("bin"));
        std::filesystem::create_directories(out_);
        patches_ = dir_.file("patches");
        std::filesystem::create_directories(patches_);
        write_test_patch_set(patches_);
        exe_ = dir_.file("bin/orvastel");
        ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        ::setenv("HOME", dir_.path().c_str(), 1);
        dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchPath=" + patches_ + "\nPatchConfig=test.cfg\nOutputPath=" +
                                           out_ + "\nVolume=70\n[waveout]\nPlayRate=11025\nStereo=0\n16Bit=1\n"
                                           "EnvelopeRate=1225\nPolyphony=8\n");
        desktop_startup(fake_.view(), exe_.c_str());
        on_command(CMD_DRIVER_FIRST + 1, 0);
    }
    void TearDown() override
    {
        fake_.hold_songs(false);
        stop_playing();
        free_play_list(player.play_list);
        player.play_count = 0;
        player.play_index = 0;
        player.list_finished_posted = 0;   // a 110 the test did not take
        shell_view = nullptr;
        reset_bank_tables();
    }
    std::string midi(const std::string& name, int32_t seconds) { return dir_.write(name, song(seconds)); }
    std::string wav(const std::string& name) { return out_ + "/" + name; }
    int64_t wav_size(const std::string& name)
    {
        std::error_code error;
        const auto size = std::filesystem::file_size(wav(name), error);
        return error ? -1 : static_cast<int64_t>(size);
    }
    // Every title that named a file, in order, with the suffix cut.
    std::vector<std::string> song_titles()
    {
        std::vector<std::string> names;
        std::lock_guard l(fake_.lock());
        for (const std::string& t : fake_.titles)
            if (t.find(" - ") != std::string::npos)
                names.push_back(t.substr(0, t.find(" - ")));
        return names;
    }
    void clear_titles()
    {
        std::lock_guard l(fake_.lock());
        fake_.titles.clear();
    }
    std::vector<std::string> box_texts()
    {
        std::lock_guard l(fake_.lock());
        std::vector<std::string> texts;
        for (const FakeBox& b : fake_.boxes)
            texts.push_back(b.text);
        return texts;
    }
    void play(const std::vector<std::string>& paths, int32_t index = 0)
    {
        player.play_list = paths;
        player.play_count = static_cast<int32_t>(paths.size());
        player.play_index = index;
        start_playing();
    }
    bool ended() { return eventually([] { return engine.playing == 0; }); }

    TempDir dir_;
    std::string out_ = dir_.file("out");
    std::string patches_, exe_;
    FakeView fake_;
};

TEST_F(Shell, StartsIdleWithTheDriverChecked)
{
    EXPECT_EQ(fake_.last_title(), "Orvastel (R1.0.13)");
    EXPECT_EQ(fake_.volume_slider, 70);
    EXPECT_EQ(player.current_volume, 70);
    EXPECT_EQ(fake_.checked_drivers, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(engine.current_output, &engine.wav_file_driver);
    EXPECT_EQ(driver_command_end, 152);
    EXPECT_LT(engine.random_state, 64u);
    EXPECT_TRUE(box_texts().empty());
}

TEST_F(Shell, ReadCommandSuppliesSkipAndVolumeArguments)
{
    int32_t argument = -1;
    player.pending_command = CC_FORWARD;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_FORWARD);
    EXPECT_EQ(argument, 3 * 11025);
    player.volume_change = -10;
    player.pending_command = CC_VOLUME;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_VOLUME);
    EXPECT_EQ(argument, -10);
    EXPECT_EQ(player.current_volume, 60);
    EXPECT_EQ(player.volume_change, 0);
    argument = 1234;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_NONE);
    EXPECT_EQ(argument, 1234);
}

// A held skip button renews its request faster than the engine reads: each command
// poll (the engine reads until CC_NONE) takes one skip, then moves on.
TEST_F(Shell, ARenewedSkipIsTakenOncePerPoll)
{
    int32_t argument = 0;
    for (const int32_t skip : {CC_FORWARD, CC_REWIND}) {
        SCOPED_TRACE(skip);
        for (int poll = 0; poll < 3; ++poll) {
            player.pending_command = skip;
            EXPECT_EQ(engine.control_interface->read_command(&argument), skip);
            player.pending_command = skip;   // renewed before the engine reads again
            EXPECT_EQ(engine.control_interface->read_command(&argument), CC_NONE);
        }
    }
    // Any other command is not held back behind a skip.
    player.pending_command = CC_FORWARD;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_FORWARD);
    player.pending_command = CC_STOP;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_STOP);
    player.pending_command = CC_NONE;
}

TEST_F(Shell, TimeReportsRedrawOncePerSecond)
{
    engine.playing = 1;   // as the play thread sees it, without one
    engine.control_interface->show_total_time(207 * 11025);
    EXPECT_EQ(fake_.ranges.back(), (std::pair<int32_t, int32_t>{207, 20}));
    player.elapsed_seconds = 1;
    const size_t before = fake_.status_lines.size();
    engine.control_interface->show_current_time(0);   // differs from the reset: blank line
    EXPECT_EQ(fake_.last_status(), std::string(28, ' '));
    engine.control_interface->show_current_time(65 * 11025);
    engine.control_interface->show_current_time(65 * 11025 + 11024);
    EXPECT_EQ(fake_.status_lines.size(), before + 2);
    EXPECT_EQ(fake_.last_status(), " 1:05  of  3:27       " + std::string(6, ' '));
    EXPECT_EQ(fake_.positions.back(), 65);
    engine.playing = 0;
}

TEST_F(Shell, PlayWithAnEmptyListOnlyRedraws)
{
    const size_t before = fake_.status_lines.size();
    on_command(CMD_PLAY, 1);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_FALSE(player.play_thread.joinable());
    EXPECT_EQ(fake_.status_lines.size(), before + 1);
}

TEST_F(Shell, PreviousAndNextAtTheEndsWhileIdle)
{
    player.play_list = {midi("a.mid", 1), midi("b.mid", 1)};
    player.play_count = 2;
    previous_file();
    EXPECT_EQ(player.play_index, 0);
    next_file();
    next_file();
    EXPECT_EQ(player.play_index, 1);
    EXPECT_EQ(fake_.last_title(), "b.mid - Orvastel (R1.0.13)");
    EXPECT_EQ(player.pending_command, CC_NONE);
    EXPECT_EQ(wav_size("a.wav"), -1);   // nothing played
}

TEST_F(Shell, NextWhileTheLastFilePlaysEndsTheListWithoutCommand110)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30), midi("b.mid", 30)}, 1);
    fake_.wait_for_song(1);
    next_file();
    fake_.release();
    ASSERT_TRUE(ended());
    EXPECT_EQ(player.play_index, 1);
    EXPECT_EQ(fake_.finished(), 0);
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"b.mid"}));
}

TEST_F(Shell, PreviousWhileTheFirstFilePlaysRendersItAgain)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30), midi("b.mid", 1)});
    fake_.wait_for_song(1);
    previous_file();
    fake_.release();
    fake_.wait_for_song(2);
    fake_.hold_songs(false);
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"a.mid", "a.mid", "b.mid"}));
    EXPECT_EQ(player.play_index, 1);
}

TEST_F(Shell, StopDuringTheSecondFileThenPlayRendersItAgain)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 1), midi("b.mid", 20), midi("c.mid", 1)});
    fake_.wait_for_song(1);
    fake_.release();
    fake_.wait_for_song(2);
    on_command(CMD_STOP, 1);   // the window's wait lets the held song go on, into the stop
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(player.play_index, 1);
    EXPECT_EQ(player.elapsed_seconds, 0);
    EXPECT_EQ(fake_.last_status(), std::string(28, ' '));
    EXPECT_GT(wav_size("a.wav"), 44);
    EXPECT_LT(wav_size("b.wav"), 44 + 20 * 11025 * 2);   // cut short

    fake_.hold_songs(false);
    clear_titles();
    on_command(CMD_PLAY, 1);
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    on_command(CMD_LIST_FINISHED, 0);
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"b.mid", "c.mid"}));
    EXPECT_GE(wav_size("b.wav"), 44 + 20 * 11025 * 2);
    EXPECT_FALSE(player.play_thread.joinable());
}

TEST_F(Shell, ANonMidiFileInTheMiddleIsSkipped)
{
    const std::string junk = dir_.write("notes.txt", "not a song at all");
    drop_files({midi("a.mid", 1), junk, midi("c.mid", 2)});
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    on_command(CMD_LIST_FINISHED, 0);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(player.play_index, 2);
    EXPECT_GE(wav_size("a.wav"), 44 + 11025 * 2);
    EXPECT_GE(wav_size("c.wav"), 44 + 2 * 11025 * 2);
    EXPECT_EQ(wav_size("notes.wav"), 44);   // opened, then the song failed to read
    {
        // Only the reader's own box, which has no owner.
        std::lock_guard l(fake_.lock());
        ASSERT_EQ(fake_.boxes.size(), 1u);
        EXPECT_EQ(fake_.boxes[0].owner, 1);
        EXPECT_EQ(fake_.boxes[0].caption, "Error");
    }
    // The list survives its end: Play renders the last file again.
    on_command(CMD_PLAY, 1);
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 2; }));
    finish_play_list();
    EXPECT_EQ(song_titles().back(), "c.mid");
}

// A full disk (here the file-size limit, past which writes fail) ends the song as a
// stop does: the reason in the message window, the list stopped, a valid header.
TEST_F(Shell, AWavFileThatCannotBeWrittenEndsTheListAsAStop)
{
    const std::string a = midi("a.mid", 20), b = midi("b.mid", 2);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const rlimit limit{44 + 50000, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    play({a, b});
    const bool stopped = ended();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"a.mid"}));
    EXPECT_EQ(wav_size("b.wav"), -1);
    {
        std::lock_guard l(fake_.lock());
        const std::string want = wav("a.wav") + ": File too large";
        EXPECT_NE(std::find_if(fake_.messages.begin(), fake_.messages.end(),
                               [&](const std::string& m) { return m.find(want) != std::string::npos; }),
                  fake_.messages.end());
    }
    // 50000 bytes of 16-bit mono data: whole frames, as the header says.
    const std::string bytes = read_file(wav("a.wav"));
    ASSERT_EQ(bytes.size(), 44u + 50000);
    uint32_t data = 0;
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(data, 50000u);
}

// The stop is written before the pause is released: the poll the thread wakes into
// finds it, and the song ends there. Repeated, since a lost stop is a narrow race.
TEST_F(Shell, StopWhilePausedReleasesThePauseButton)
{
    const std::string a = midi("a.mid", 30);
    fake_.hold_songs(true);
    for (int32_t run = 1; run <= 200; ++run) {
        SCOPED_TRACE(run);
        play({a});
        fake_.wait_for_song(run);
        on_command(CMD_PAUSE, 1);
        ASSERT_EQ(player.paused, 1);
        fake_.release();
        ASSERT_TRUE(eventually([] { return play_thread_waiting(); }));
        on_command(CMD_STOP, 1);
        ASSERT_EQ(player.paused, 0);
        ASSERT_EQ(engine.playing, 0);
        ASSERT_EQ(fake_.pause_released, run);
        // The first poll of the song paused it, before any block: a lost stop plays on
        // to the next poll, a block later.
        ASSERT_EQ(wav_size("a.wav"), 44);
    }
}

TEST_F(Shell, PauseHoldsThePlayThreadAtItsPoll)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30)});
    fake_.wait_for_song(1);
    toggle_pause();
    fake_.release();
    ASSERT_TRUE(eventually([] { return play_thread_waiting(); }));
    const int64_t held = wav_size("a.wav");
    usleep(100 * 1000);
    EXPECT_EQ(wav_size("a.wav"), held);
    toggle_pause();
    EXPECT_TRUE(eventually([&] { return wav_size("a.wav") > held; }));
}

TEST_F(Shell, VolumeMovesPostOnlyChanges)
{
    EXPECT_EQ(player.current_volume, 70);
    fake_.volume_slider = 70;
    change_volume();
    EXPECT_EQ(player.pending_command, CC_NONE);
    fake_.volume_slider = 0;   // counts as 1
    change_volume();
    EXPECT_EQ(player.pending_command, CC_VOLUME);
    EXPECT_EQ(player.volume_change, -69);
    fake_.volume_slider = 90;   // two moves before a poll: one change to the last
    change_volume();
    int32_t argument = 0;
    EXPECT_EQ(engine.control_interface->read_command(&argument), CC_VOLUME);
    EXPECT_EQ(argument, 20);
    EXPECT_EQ(player.current_volume, 90);
    // Play takes the slider's position itself and drops a pending change.
    fake_.volume_slider = 0;
    change_volume();
    play({midi("a.mid", 1)});
    EXPECT_EQ(player.pending_command, CC_NONE);
    EXPECT_EQ(engine.output_level_percent, 1);
    EXPECT_EQ(player.current_volume, 1);
}

TEST_F(Shell, OutputMenuIsIgnoredWhilePlaying)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30)});
    fake_.wait_for_song(1);
    on_command(CMD_DRIVER_FIRST, 0);
    EXPECT_EQ(engine.current_output, &engine.wav_file_driver);
    fake_.release();
    stop_playing();
    on_command(CMD_DRIVER_FIRST, 1);   // a toolbar notification is not a menu choice
    EXPECT_EQ(engine.current_output, &engine.wav_file_driver);
    on_command(CMD_DRIVER_FIRST, 0);
    EXPECT_EQ(engine.current_output, &engine.wave_out_driver);
    EXPECT_EQ(fake_.checked_drivers.back(), 0);
}

TEST_F(Shell, DriverThatCannotOpenEndsTheList)
{
    on_command(CMD_DRIVER_FIRST + 1, 0);
    store_setting(output_path, dir_.file("no/such/dir"));
    play({midi("a.mid", 1), midi("b.mid", 1)});
    ASSERT_TRUE(ended());
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to play midi file"}));
    EXPECT_EQ(fake_.finished(), 0);
    EXPECT_EQ(player.play_index, 0);
}

TEST_F(Shell, OpenFilesReplacesTheListWithoutPlaying)
{
    fake_.choose_result = true;
    fake_.chosen_files = {midi("a.mid", 1), midi("b.mid", 1)};
    on_command(CMD_OPEN, 0);
    EXPECT_EQ(player.play_count, 2);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(fake_.last_title(), "a.mid - Orvastel (R1.0.13)");
    fake_.choose_result = false;   // cancelled: the list stays empty
    on_command(CMD_OPEN, 0);
    EXPECT_EQ(player.play_count, 0);
    EXPECT_EQ(fake_.last_title(), "Orvastel (R1.0.13)");
}

TEST_F(Shell, OutputDialogClampsItsEntries)
{
    OutputSetup setup = output_setup_values();
    EXPECT_EQ(setup.midi_mode, 2);
    EXPECT_EQ(setup.drivers[1].rate_button, 4);
    EXPECT_TRUE(setup.drivers[1].mono);
    setup.drivers[1].rate_button = 2;   // 22050
    setup.drivers[1].envelope_rate = "20000";
    setup.drivers[1].voices = "abc";
    setup.drivers[0].voices = "300";
    setup.reverb_time = "300";
    setup.reverb_volume = "-5";
    setup.midi_mode = 0;
    setup.reverb = true;
    apply_output_setup(setup);
    EXPECT_EQ(engine.wav_file_driver.rate, 22050);
    EXPECT_EQ(engine.wav_file_driver.envelope_rate, 7350);
    EXPECT_EQ(engine.wav_file_driver.polyphony, 1);
    EXPECT_EQ(engine.wave_out_driver.polyphony, 128);
    EXPECT_EQ(engine.reverb_time, 250);
    EXPECT_EQ(engine.reverb_volume, 0);
    EXPECT_EQ(engine.effects, 1);
    EXPECT_EQ(engine.ignored_channels, 1023);
    EXPECT_EQ(engine.drum_channel, 15);
    EXPECT_EQ(engine.control_rate, 7350);   // the save refreshed the engine's copies at once
    const std::string ini = read_file(dir_.file("bin/Orvastel.ini"));
    EXPECT_NE(ini.find("[waveout]\nPlayRate=22050\nStereo=0\n16Bit=1\nEnvelopeRate=7350\nPolyphony=1\n"),
              std::string::npos) << ini;
    EXPECT_NE(ini.find("ReverbTime=250"), std::string::npos);

    // A rate outside the table checks no button, and OK keeps it.
    engine.wav_file_driver.rate = 12345;
    setup = output_setup_values();
    EXPECT_EQ(setup.drivers[1].rate_button, -1);
    apply_output_setup(setup);
    EXPECT_EQ(engine.wav_file_driver.rate, 12345);
    EXPECT_EQ(output_setup_values().midi_mode, 0);
    engine.ignored_channels = 0;
    engine.drum_channel = 9;
}

TEST_F(Shell, GeneralDialogChecksPathAndConfigurationIdle)
{
    const std::string other = dir_.file("other");
    std::filesystem::create_directories(other);
    dir_.write("other/alt.cfg", "bank 0\n0 pad\n");
    GeneralSetup setup = general_setup_values();
    EXPECT_EQ(setup.patch_config, "test.cfg");
    setup.patch_path = other;
    setup.patch_config = "alt.cfg";   // found on the path list by the first reading
    setup.on_top = true;
    apply_general_setup(setup);
    EXPECT_STREQ(patch_path, other.c_str());
    EXPECT_STREQ(patch_config, "alt.cfg");
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "pad");
    EXPECT_EQ(fake_.topmost, 1);
    EXPECT_TRUE(box_texts().empty());

    // In the current directory a faulty file of that name; beside the path a good one.
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    dir_.write("two.cfg", "bank 0\n0 pluck\nnonsense here\n");
    dir_.write("other/two.cfg", "bank 0\n0 piano\n");
    setup = general_setup_values();
    setup.patch_config = "two.cfg";
    apply_general_setup(setup);
    EXPECT_STREQ(patch_config, (other + "/two.cfg").c_str());
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "piano");

    setup = general_setup_values();
    setup.patch_path = dir_.file("missing");
    setup.patch_config = "none.cfg";
    apply_general_setup(setup);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to open Patch Path", "Unable to open Patch Config File"}));
    EXPECT_STREQ(patch_path, other.c_str());
    EXPECT_STREQ(patch_config, (other + "/two.cfg").c_str());
    // Saved whatever failed.
    EXPECT_NE(read_file(dir_.file("bin/Orvastel.ini")).find("PatchConfig=" + other + "/two.cfg"), std::string::npos);
}

TEST_F(Shell, GeneralDialogWhilePlayingDefersTheTablesToTheNextSong)
{
    const std::string other = dir_.file("other");
    std::filesystem::create_directories(other);
    dir_.write("other/alt.cfg", "bank 0\n0 pad\n");
    dir_.write("other/bad.cfg", "bank 0\n0 pluck\nnonsense here\n");
    fake_.hold_songs(true);
    play({midi("a.mid", 30), midi("b.mid", 1)});
    fake_.wait_for_song(1);
    on_command(CMD_PAUSE, 1);   // the song stays where it is while the dialog works

    GeneralSetup setup = general_setup_values();
    setup.patch_path = other;
    setup.patch_config = "bad.cfg";   // there, but it stops at its third line
    apply_general_setup(setup);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to open Patch Config File"}));
    EXPECT_STREQ(patch_config, "test.cfg");
    EXPECT_STREQ(patch_path, other.c_str());
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "piano");   // the song's tables, whole
    EXPECT_NE(read_file(dir_.file("bin/Orvastel.ini")).find("PatchConfig=test.cfg"), std::string::npos);

    setup = general_setup_values();
    setup.patch_config = "alt.cfg";
    apply_general_setup(setup);
    EXPECT_STREQ(patch_config, "alt.cfg");   // the same name as when idle
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "piano");   // the song keeps its tables
    setup = general_setup_values();
    setup.patch_config = "none.cfg";
    apply_general_setup(setup);
    EXPECT_EQ(box_texts().size(), 2u);
    EXPECT_STREQ(patch_config, "alt.cfg");
    EXPECT_NE(read_file(dir_.file("bin/Orvastel.ini")).find("PatchConfig=alt.cfg"), std::string::npos);

    next_file();
    fake_.hold_songs(false);
    on_command(CMD_PAUSE, 1);
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "pad");   // read before the second song
}

// The same entries, confirmed while idle and while a song plays, give the same
// boxes, the same stored names and the same lines in the message window.
TEST_F(Shell, GeneralDialogChecksTheFileAlikeIdleAndPlaying)
{
    const std::string other = dir_.file("other");
    std::filesystem::create_directories(other);
    dir_.write("other/bad.cfg", "bank 0\n0 pluck\nnonsense here\n");
    dir_.write("other/good.cfg", "bank 0\n0 pad\n");
    struct Outcome {
        std::vector<std::string> boxes, messages;
        std::string config;
        bool operator==(const Outcome&) const = default;
    };
    Outcome outcomes[2];
    for (const bool while_playing : {false, true}) {
        SCOPED_TRACE(while_playing);
        {
            std::lock_guard l(fake_.lock());
            fake_.boxes.clear();
            fake_.messages.clear();
        }
        store_setting(patch_config, "test.cfg");
        if (while_playing) {
            fake_.hold_songs(true);
            play({midi("a.mid", 30)});
            fake_.wait_for_song(1);
            on_command(CMD_PAUSE, 1);
        }
        Outcome& outcome = outcomes[while_playing ? 1 : 0];
        for (const char* name : {"bad.cfg", "good.cfg", "none.cfg"}) {
            GeneralSetup setup = general_setup_values();
            setup.patch_path = other;
            setup.patch_config = name;
            apply_general_setup(setup);
            outcome.config += std::string(patch_config) + ";";
        }
        if (while_playing) {
            EXPECT_EQ(engine.playing, 1);
            stop_playing();
            fake_.hold_songs(false);
        }
        std::lock_guard l(fake_.lock());
        for (const FakeBox& b : fake_.boxes)
            outcome.boxes.push_back(b.text);
        outcome.messages = fake_.messages;
    }
    EXPECT_EQ(outcomes[0].boxes, (std::vector<std::string>{"Unable to open Patch Config File",
                                                           "Unable to open Patch Config File"}));
    // The directory is on the path list: the bare name is found first, so the faulty
    // file speaks twice, once under each name.
    EXPECT_EQ(outcomes[0].config, "test.cfg;good.cfg;good.cfg;");
    EXPECT_EQ(outcomes[0].messages, (std::vector<std::string>{"bad.cfg: line 3: erc 41005 ",
                                                              other + "/bad.cfg: line 3: erc 41005 "}));
    EXPECT_TRUE(outcomes[0] == outcomes[1]);
    EXPECT_EQ(outcomes[1].messages, outcomes[0].messages);
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "pad");   // read once the song had stopped
}

// The play thread reads the formats, voices and patch-loading options as plain values:
// while it plays, only the reverb changes; the rest, and the save, wait for the gap
// between songs, and the dialog shows what was confirmed meanwhile.
TEST_F(Shell, OutputDialogWhilePlayingKeepsTheSongsFormat)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30), midi("b.mid", 1)});
    fake_.wait_for_song(1);

    OutputSetup setup = output_setup_values();
    setup.drivers[1].rate_button = 2;   // 22050
    setup.drivers[1].voices = "16";
    setup.fast_attack = true;
    setup.reverb = true;
    setup.reverb_time = "80";
    apply_output_setup(setup);
    EXPECT_EQ(engine.effects, 1);
    EXPECT_EQ(engine.reverb_time, 80);
    EXPECT_EQ(engine.wav_file_driver.rate, 11025);   // the song's own format
    EXPECT_EQ(engine.wav_file_driver.polyphony, 8);
    EXPECT_EQ(engine.fast_attack, 0);
    EXPECT_EQ(output_setup_values().drivers[1].rate_button, 2);
    EXPECT_EQ(read_file(dir_.file("bin/Orvastel.ini")).find("PlayRate=22050"), std::string::npos);

    next_file();
    fake_.hold_songs(false);
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    EXPECT_EQ(engine.wav_file_driver.rate, 22050);   // in place before the second song
    EXPECT_EQ(engine.wav_file_driver.polyphony, 16);
    EXPECT_EQ(engine.fast_attack, 1);
    EXPECT_NE(read_file(dir_.file("bin/Orvastel.ini")).find("PlayRate=22050"), std::string::npos);
    // The second song was written at the new rate.
    const std::string b = read_file(wav("b.wav"));
    ASSERT_GE(b.size(), 44u);
    uint32_t rate = 0;
    std::memcpy(&rate, b.data() + 24, 4);
    EXPECT_EQ(rate, 22050u);
    engine.fast_attack = 0;
    engine.effects = 0;
    engine.reverb_time = 50;
}

// A hand-over waits while a box is up (here the play thread's, which the window
// would otherwise wait for inside the box): once the box is answered, the song plays.
TEST_F(Shell, AHandOverWaitsForTheErrorBox)
{
    struct Case {
        const char* box;
        bool bad_output_path;
    };
    for (const Case c : {Case{"Not a MIDI file", false}, Case{"Unable to play midi file", true}}) {
        SCOPED_TRACE(c.box);
        const std::string kept_output = output_path;
        if (c.bad_output_path)
            store_setting(output_path, dir_.file("no/such/dir"));
        {
            std::lock_guard l(fake_.lock());
            fake_.boxes.clear();
        }
        fake_.hold_boxes(true);
        drop_files({dir_.write("notmidi.mid", "plain text, not a song")});
        fake_.wait_for_box(1);
        ASSERT_EQ(box_texts(), (std::vector<std::string>{c.box}));
        const std::string handed = midi("handed.mid", 1);
        hand_over_files({handed});
        EXPECT_FALSE(can_take_drop());
        take_waiting_requests();   // as the window's timer would, while the box is up
        EXPECT_EQ(engine.playing, 1);
        EXPECT_EQ(player.play_list, (std::vector<std::string>{dir_.file("notmidi.mid")}));
        EXPECT_TRUE(requests_waiting());

        fake_.answer_box();
        fake_.hold_boxes(false);
        ASSERT_TRUE(ended());
        if (c.bad_output_path)
            store_setting(output_path, kept_output);
        ASSERT_TRUE(can_take_drop());
        take_waiting_requests();
        EXPECT_FALSE(requests_waiting());
        ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
        finish_play_list();
        EXPECT_EQ(player.play_list, (std::vector<std::string>{handed}));
        EXPECT_GE(wav_size("handed.wav"), 44 + 11025 * 2);
        std::filesystem::remove(wav("handed.wav"));
        std::lock_guard l(fake_.lock());
        fake_.list_finished = 0;
    }
}

// While File > Open's dialog is up a hand-over waits (nothing plays under the dialog,
// whose list replaces the old one); then it is taken as a drop, the newest winning.
TEST_F(Shell, AHandOverWaitsForTheOpenDialog)
{
    const std::string a = midi("a.mid", 1), b = midi("b.mid", 1), older = midi("older.mid", 1),
                      handed = midi("handed.mid", 1);
    fake_.choose_result = true;
    fake_.chosen_files = {a, b};
    bool played_under_dialog = true;
    fake_.while_choosing = [&] {
        hand_over_files({older});
        hand_over_files({handed});
        hand_over_files({});   // a start without files only raises the window
        take_waiting_requests();
        played_under_dialog = engine.playing != 0;
    };
    on_command(CMD_OPEN, 0);
    fake_.while_choosing = nullptr;
    EXPECT_FALSE(played_under_dialog);
    EXPECT_EQ(player.play_list, (std::vector<std::string>{a, b}));
    EXPECT_EQ(engine.playing, 0);

    take_waiting_requests();
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"a.mid", "handed.mid", "handed.mid"}));
    EXPECT_EQ(wav_size("older.wav"), -1);
    EXPECT_GE(wav_size("handed.wav"), 44 + 11025 * 2);
}

// Between the end of a list and the window's command 110 a hand-over waits: started
// first, it would make 110 wait for the new list's end.
TEST_F(Shell, AHandOverWaitsForCommand110)
{
    play({midi("a.mid", 1)});
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1 && engine.playing == 0; }));
    const std::string handed = midi("handed.mid", 1);
    hand_over_files({handed});
    take_waiting_requests();
    EXPECT_TRUE(requests_waiting());
    EXPECT_EQ(wav_size("handed.wav"), -1);
    on_command(CMD_LIST_FINISHED, 0);
    take_waiting_requests();
    EXPECT_FALSE(requests_waiting());
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 2; }));
    finish_play_list();
    EXPECT_GE(wav_size("handed.wav"), 44 + 11025 * 2);
}

// A hand-over during start-up (here while its box about a bad configuration file is
// up) waits for the settings: the song plays at the INI's rate, with sound.
TEST_F(Shell, AHandOverWaitsForStartUp)
{
    dir_.write("patches/bad.cfg", "bank 0\n0 piano\nnonsense here\n");
    dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchPath=" + patches_ + "\nPatchConfig=bad.cfg\nOutputPath=" + out_ +
                                       "\nVolume=70\n[waveout]\nPlayRate=22050\nStereo=0\n16Bit=1\n");
    const std::string handed = midi("handed.mid", 1);
    bool taken_during_startup = true;
    fake_.while_box_up = [&] {
        hand_over_files({handed});
        take_waiting_requests();
        taken_during_startup = engine.playing != 0 || player.play_count != 0;
    };
    reset_bank_tables();
    desktop_startup(fake_.view(), exe_.c_str());
    fake_.while_box_up = nullptr;
    EXPECT_FALSE(taken_during_startup);
    ASSERT_FALSE(box_texts().empty());
    EXPECT_EQ(box_texts()[0], "Unable to read Patch configuration file");
    on_command(CMD_DRIVER_FIRST + 1, 0);
    take_waiting_requests();
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    const std::string bytes = read_file(wav("handed.wav"));
    ASSERT_GT(bytes.size(), 44u);
    uint32_t rate = 0;
    std::memcpy(&rate, bytes.data() + 24, 4);
    EXPECT_EQ(rate, 22050u);
    EXPECT_NE(bytes.find_first_not_of('\0', 44), std::string::npos);   // not silent
}

// While the play thread applies a deferred Output dialog between songs, the window
// reads the dialog's values and saves: each read sees the old values or the new ones,
// never a mix (and ThreadSanitizer sees no race).
TEST_F(Shell, DeferredOutputSetupIsReadWholeBetweenSongs)
{
    std::vector<std::string> songs;
    for (int i = 0; i < 6; ++i)
        songs.push_back(midi("s" + std::to_string(i) + ".mid", 1));
    fake_.hold_songs(true);
    play(songs);
    fake_.wait_for_song(1);
    OutputSetup setup = output_setup_values();
    setup.drivers[1].rate_button = 2;   // 22050
    setup.drivers[1].voices = "16";
    setup.output_path = out_ + "/";
    apply_output_setup(setup);
    fake_.hold_songs(false);
    int32_t reads = 0;
    while (engine.playing != 0 || reads == 0) {
        const OutputSetup seen = output_setup_values();
        const bool old_values = seen.drivers[1].rate_button == 4 && seen.drivers[1].voices == "8" && seen.output_path == out_;
        const bool new_values =
            seen.drivers[1].rate_button == 2 && seen.drivers[1].voices == "16" && seen.output_path == out_ + "/";
        ASSERT_TRUE(old_values || new_values) << seen.drivers[1].rate_button << " " << seen.drivers[1].voices;
        apply_general_setup(general_setup_values());   // saves every setting
        ++reads;
    }
    ASSERT_TRUE(eventually([&] { return fake_.finished() == 1; }));
    finish_play_list();
    EXPECT_EQ(engine.wav_file_driver.rate, 22050);
    EXPECT_EQ(engine.wav_file_driver.polyphony, 16);
}

TEST_F(Shell, ExitStopsAndClosesTheWindow)
{
    fake_.hold_songs(true);
    play({midi("a.mid", 30)});
    fake_.wait_for_song(1);
    on_command(CMD_EXIT, 0);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(fake_.closed, 1);
    on_command(CMD_ABOUT, 0);
    EXPECT_EQ(fake_.dialogs, (std::vector<int32_t>{DIALOG_ABOUT}));
}

// The wave-out driver on a device stepped by the play thread's own polls.
class ShellDevice : public Shell {
protected:
    void SetUp() override
    {
        Shell::SetUp();
        install_fake_audio();
        on_command(CMD_DRIVER_FIRST, 0);
    }
    void TearDown() override
    {
        Shell::TearDown();
        wave_out_shutdown(engine);
        remove_fake_audio();
    }
};

TEST_F(ShellDevice, ALostDeviceEndsTheListWithTheBoxOfADeviceThatCannotOpen)
{
    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake] {
        if (fake_play_one() && fake.played.size() == 5)
            fake.lost = 1;
    };
    play({midi("a.mid", 30), midi("b.mid", 30)});
    ASSERT_TRUE(ended());
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Unable to play midi file"});
    EXPECT_EQ(song_titles(), std::vector<std::string>{"a.mid"});
    const std::lock_guard l(fake_.lock());
    EXPECT_NE(std::find(fake_.messages.begin(), fake_.messages.end(), "Unable to Open Audio Device"),
              fake_.messages.end());
    EXPECT_EQ(fake.played.size(), 5u);
    EXPECT_EQ(fake.events.back(), "close");
}

// A sound server that stopped answering: only the buttons can end the wait, and the
// skip takes the device as it is open.
TEST_F(ShellDevice, NextAndStopAnswerWhileTheDeviceTakesNothing)
{
    FakeAudio& fake = fake_audio();
    fake.stalled = true;
    fake.frozen_clock = true;
    static std::atomic<int32_t> polls{0};
    polls = 0;
    fake.on_sleep = [] {
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    play({midi("a.mid", 30), midi("b.mid", 30), midi("c.mid", 30)});
    ASSERT_TRUE(eventually([] { return polls.load() > 0; }));
    next_file();
    ASSERT_TRUE(eventually([this] { return song_titles().size() >= 2 && polls.load() > 0; }));
    polls = 0;
    ASSERT_TRUE(eventually([] { return polls.load() > 0; }));
    stop_playing();
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(song_titles(), (std::vector<std::string>{"a.mid", "b.mid"}));
    EXPECT_TRUE(box_texts().empty());
    EXPECT_EQ(wave_out_lost(engine), 0);
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "open"), 1);
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "reuse"), 1);
}

}  // namespace
