/*
 * Builds a demo song in memory, renders it with a test patch set and judges the WAV file by its
 * levels and its bytes. The fixture writes the patches and the MIDI file into a temporary
 * directory, which both tests hand to render_with_test_patches. One test measures loudness and
 * length; the other compares two renders in this process with one in a forked child.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/control_interface.h"
#include "records/engine.h"
#include "records/output_driver.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "tests/support/test_patch_set.h"

namespace {

// Twenty seconds of chords, a bending pad, plucks and drums, with the sustain pedal,
// pan, volume and expression moving.
std::string demo_song()
{
    MidiTrack tempo, piano, pad, pluck, drums;
    // Sixteen beats at 0.5 seconds and the remaining 24 at 0.42 give 8 + 10.08 = 18.08 seconds,
    // which is above the fifteen that the level test asks for.
    tempo.tempo(0, 500000).tempo(480 * 16, 420000).end();
    piano.program(0, 0, 0).controller(0, 0, 10, 40);
    for (int bar = 0; bar < 10; ++bar) {
        const int root = 48 + (bar * 5) % 12;
        // The pedal goes down before the chord and up 960 ticks later, after the chord's note-offs
        // in the track, so those note-offs arrive while it is still down.
        piano.controller(0, 0, 64, 127);
        for (const int k : {0, 4, 7, 12})
            piano.note_on(0, 0, root + k, 80 + k);
        // Delta times count from the previous event, so the first note-off carries the 960 ticks
        // and the other three carry zero, ending the chord on one tick.
        for (const int k : {0, 4, 7, 12})
            piano.note_off(k == 0 ? 960 : 0, 0, root + k);
        piano.controller(0, 0, 64, 0).controller(0, 0, 11, 90 + bar * 3);
        piano.note_on(0, 0, root + 16, 100).note_off(960, 0, root + 16);
    }
    piano.end();
    pad.program(0, 1, 1).controller(0, 1, 7, 90);
    for (int bar = 0; bar < 5; ++bar) {
        pad.note_on(0, 1, 60 + bar, 70).note_on(0, 1, 67 + bar, 70);
        for (int step = 0; step < 8; ++step)
            pad.pitch_bend(480, 1, 8192 + (step % 2 ? 1500 : -1500));
        // The last step leaves the bend at 9692, so it is set back to the centre, 8192; the next
        // pair would otherwise start out of tune.
        pad.note_off(0, 1, 60 + bar).note_off(0, 1, 67 + bar).pitch_bend(0, 1, 8192);
    }
    pad.end();
    pluck.program(0, 2, 2).controller(0, 2, 10, 100);
    for (int i = 0; i < 80; ++i)
        pluck.note_on(i == 0 ? 0 : 120, 2, 60 + (i * 7) % 19, 90).note_off(120, 2, 60 + (i * 7) % 19);
    pluck.end();
    for (int i = 0; i < 80; ++i)
        drums.note_on(i == 0 ? 0 : 240, 9, i % 2 ? 38 : 36, 110).note_off(0, 9, i % 2 ? 38 : 36);
    drums.end();
    return midi_file(1, 480, {tempo, piano, pad, pluck, drums});
}

struct Levels {
    double peak = 0, rms = 0;
    int64_t frames = 0, clipped = 0;
};

// A file that cannot be opened gives a Levels of zeros, which fails the caller's length and
// loudness checks.
Levels measure(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    Levels l;
    if (sf == nullptr)
        return l;
    std::vector<short> s(static_cast<size_t>(info.frames * info.channels));
    sf_read_short(sf, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(sf);
    double sum = 0;
    for (const short v : s) {
        l.peak = std::max(l.peak, std::fabs(static_cast<double>(v)));
        sum += static_cast<double>(v) * v;
        l.clipped += v == 32767 || v == -32768;
    }
    l.frames = info.frames;
    l.rms = std::sqrt(sum / static_cast<double>(s.size()));
    return l;
}

class Song : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_ = engine.current_output;
        write_test_patch_set(dir_.path().string());
        midi_ = dir_.write("demo.mid", demo_song());
    }
    void TearDown() override { set_current_output(engine, saved_); }
    TempDir dir_;
    std::string midi_;
    OutputDriver* saved_ = nullptr;
};

TEST_F(Song, RendersToMusicThatNeitherClipsNorStaysSilent)
{
    const std::string wav = dir_.file("demo.wav");
    ASSERT_EQ(render_with_test_patches(dir_.path().string(), midi_, wav), CC_END_OF_SONG) << recorded_text();
    const Levels l = measure(wav);
    // For listening: ORVASTEL_KEEP_RENDERS=DIR keeps the file and prints its levels.
    if (const char* keep = std::getenv("ORVASTEL_KEEP_RENDERS")) {
        std::filesystem::copy_file(wav, std::string(keep) + "/song_test_demo.wav",
                                   std::filesystem::copy_options::overwrite_existing);
        std::printf("peak %.0f rms %.1f frames %lld clipped %lld\n", l.peak, l.rms,
                    static_cast<long long>(l.frames), static_cast<long long>(l.clipped));
    }
    EXPECT_GT(l.frames, 44100 * 15);
    EXPECT_GT(l.rms, 300.0);
    EXPECT_LT(l.peak, 32767.0);
    EXPECT_EQ(l.clipped, 0);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
}

TEST_F(Song, RendersToIdenticalBytesTwiceAndInAnotherProcess)
{
    const std::string first = dir_.file("first.wav"), second = dir_.file("second.wav"), child = dir_.file("child.wav");
    ASSERT_EQ(render_with_test_patches(dir_.path().string(), midi_, first), CC_END_OF_SONG);
    // The second render starts from whatever state the first left in the engine, so leftovers that
    // affect the sound show up as differing bytes.
    ASSERT_EQ(render_with_test_patches(dir_.path().string(), midi_, second), CC_END_OF_SONG);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running destructors or flushing inherited stdio buffers, which
    // belong to the parent's run. A gtest failure in the child would not reach the parent, so the
    // result travels as the exit status.
    if (pid == 0)
        _exit(render_with_test_patches(dir_.path().string(), midi_, child) == CC_END_OF_SONG ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string a = read_file(first);
    // Keeps two empty files from passing as equal: a plain WAV header alone takes 44 bytes.
    ASSERT_GT(a.size(), 44u);
    EXPECT_TRUE(a == read_file(second));
    EXPECT_TRUE(a == read_file(child));
}

}  // namespace
