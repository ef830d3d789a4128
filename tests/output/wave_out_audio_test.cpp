// The wave-out driver on SDL's disk audio driver, which paces like a device and writes
// what it played to a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>
#include <memory>
#include <string>

#include "output/drivers.h"
#include "output/wav_driver.h"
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

// About two seconds with the ring-out: chords, plucks and drums.
std::string short_song()
{
    MidiTrack piano, pluck, drums;
    piano.program(0, 0, 0);
    for (int bar = 0; bar < 2; ++bar) {
        for (const int k : {0, 4, 7})
            piano.note_on(0, 0, 55 + 5 * bar + k, 90);
        for (const int k : {0, 4, 7})
            piano.note_off(k == 0 ? 480 : 0, 0, 55 + 5 * bar + k);
    }
    piano.end();
    pluck.program(0, 2, 2);
    for (int i = 0; i < 8; ++i)
        pluck.note_on(i == 0 ? 0 : 60, 2, 64 + (i * 5) % 12, 100).note_off(60, 2, 64 + (i * 5) % 12);
    pluck.end();
    for (int i = 0; i < 4; ++i)
        drums.note_on(i == 0 ? 0 : 240, 9, i % 2 ? 38 : 36, 110).note_off(0, 9, i % 2 ? 38 : 36);
    drums.end();
    return midi_file(1, 480, {piano, pluck, drums});
}

std::string disk_file;

void wait_until(bool (*done)())
{
    for (int i = 0; i < 10000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool device_played_while_paused() { return std::filesystem::file_size(disk_file) > 0; }

bool device_ran_dry()
{
    static AudioPlayLog log;
    sdl_audio_play_log(&log);
    return log.silence_bytes > 0;
}

// The wave-out driver behind a record that counts what the engine wrote. It holds back
// the first block until the paused device has played silence of its own, and the fourth
// until the device has run out of sound: the removal of both is then always tested.
OutputDriver counted_driver{};
int64_t counted_frames = 0;
int32_t counted_writes = 0;

int counting_write(Engine& engine, int32_t* samples, int32_t frames)
{
    counted_frames += frames;
    ++counted_writes;
    if (counted_writes == 1)
        wait_until(device_played_while_paused);
    if (counted_writes == 4)
        wait_until(device_ran_dry);
    return engine.wave_out_driver.write(engine, samples, frames);
}

struct PlayCase {
    const char* name;
    int32_t encoding;
    int32_t rate;
    int32_t buffers;
};

void PrintTo(const PlayCase& c, std::ostream* out) { *out << c.name; }

class WaveOutAudio : public testing::TestWithParam<PlayCase> {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_wave_out_ = engine.wave_out_driver;
        saved_wav_ = engine.wav_file_driver;
        saved_current_ = engine.current_output;
        write_test_patch_set(dir_.path().string());
        midi_ = dir_.write("song.mid", short_song());
        // Each test its own file; a short delay per period keeps the test quick, and
        // silence the device fills in for a late buffer is recorded and removed.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        disk_file = dir_.file("played.raw");
        setenv("SDL_DISKAUDIOFILE", disk_file.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "3", 1);
    }
    void TearDown() override
    {
        wave_out_shutdown(engine);
        engine.playing = 0;
        engine.wave_out_driver = saved_wave_out_;
        engine.wav_file_driver = saved_wav_;
        set_current_output(engine, saved_current_);
    }

    static void set_format(OutputDriver& d, const PlayCase& c)
    {
        d.encoding = c.encoding;
        d.rate = c.rate;
        d.envelope_rate = 1225;
        d.polyphony = 32;
        d.buffer_count = c.buffers;
    }

    TempDir dir_;
    std::string midi_;
    OutputDriver saved_wave_out_{}, saved_wav_{};
    OutputDriver* saved_current_ = nullptr;
};

TEST_P(WaveOutAudio, PlaysExactlyTheBytesOfTheWavRenderThenSilence)
{
    const PlayCase c = GetParam();
    const std::string wav_path = dir_.file("song.wav");
    set_format(engine.wav_file_driver, c);
    engine.wav_file_driver.file_name = const_cast<char*>(wav_path.c_str());
    ASSERT_EQ(render_through_driver(engine.wav_file_driver, dir_.path().string(), midi_), CC_END_OF_SONG) << recorded_text();
    const std::string wav = read_file(wav_path);

    set_format(engine.wave_out_driver, c);
    counted_driver = engine.wave_out_driver;
    counted_driver.write = counting_write;
    counted_frames = 0;
    counted_writes = 0;
    engine.playing = 1;
    ASSERT_EQ(render_through_driver(counted_driver, dir_.path().string(), midi_), CC_END_OF_SONG) << recorded_text();
    // The driver keeps the device between songs, paused, where the disk driver writes
    // silence of its own: closed, the file ends with the song's last period.
    wave_out_shutdown(engine);
    engine.playing = 0;
    EXPECT_TRUE(recorder().messages.empty()) << recorded_text();

    const int32_t frame_bytes = output_channels(c.encoding) * output_sample_bytes(c.encoding);
    const int64_t song_bytes = counted_frames * frame_bytes;
    const int64_t buffer_bytes = 8192 * frame_bytes;
    const char silence = (c.encoding & ENCODING_16BIT) ? '\0' : '\x80';
    ASSERT_GT(counted_writes, 1);
    ASSERT_LE(static_cast<size_t>(44 + song_bytes), wav.size());

    auto log = std::make_unique<AudioPlayLog>();
    sdl_audio_play_log(log.get());
    EXPECT_EQ(log->runs_lost, 0);
    const std::string played = read_file(dir_.file("played.raw"));
    // Before the unpause the device played silence of its own, which the log does not see.
    ASSERT_GE(static_cast<int64_t>(played.size()), log->played_bytes);
    const size_t lead = played.size() - static_cast<size_t>(log->played_bytes);
    EXPECT_GT(lead, 0u);
    EXPECT_EQ(played.substr(0, lead), std::string(lead, silence));

    std::string heard;
    int64_t at = 0;
    for (int32_t i = 0; i < log->run_count; ++i) {
        const SilenceRun& run = log->runs[i];
        ASSERT_GE(run.offset, at);
        heard += played.substr(lead + static_cast<size_t>(at), static_cast<size_t>(run.offset - at));
        EXPECT_EQ(played.substr(lead + static_cast<size_t>(run.offset), static_cast<size_t>(run.bytes)),
                  std::string(static_cast<size_t>(run.bytes), silence));
        at = run.offset + run.bytes;
    }
    heard += played.substr(lead + static_cast<size_t>(at));

    ASSERT_EQ(static_cast<int64_t>(heard.size()), counted_writes * buffer_bytes);
    EXPECT_LT(heard.find_first_not_of(silence), static_cast<size_t>(song_bytes));
    EXPECT_TRUE(heard.compare(0, static_cast<size_t>(song_bytes), wav, 44, static_cast<size_t>(song_bytes)) == 0);
    // The song does not end on a buffer boundary: its last buffer ends in silence.
    const std::string tail = heard.substr(static_cast<size_t>(song_bytes));
    EXPECT_FALSE(tail.empty());
    EXPECT_EQ(tail, std::string(tail.size(), silence));
    // The device ran dry before the fourth buffer, and after the last one it waited.
    ASSERT_GE(log->run_count, 2);
    EXPECT_EQ(log->runs[log->run_count - 1].offset + log->runs[log->run_count - 1].bytes, log->played_bytes);
}

const PlayCase play_cases[] = {
    {"Stereo16Buffers8", ENCODING_16BIT, 44100, 8},
    {"Stereo16Buffers1", ENCODING_16BIT, 44100, 1},
    {"Mono8Buffers1", ENCODING_MONO, 22050, 1},
    {"Mono8Buffers8", ENCODING_MONO, 22050, 8},
};
INSTANTIATE_TEST_SUITE_P(Formats, WaveOutAudio, testing::ValuesIn(play_cases),
                         [](const testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST(WaveOutNoAudio, AudioSystemThatCannotStartMeansNoDevice)
{
    install_recording_control();
    setenv("SDL_AUDIODRIVER", "no-such-audio-driver", 1);
    const OutputDriver saved = engine.wave_out_driver;
    EXPECT_EQ(engine.wave_out_driver.open(engine), -1);
    EXPECT_EQ(recorder().messages, std::vector<std::string>{"No audio devices present!"});
    EXPECT_NE(std::string(sdl_audio_device.last_error()), "");
    // A closed driver: these return at once.
    engine.wave_out_driver.drain(engine);
    engine.wave_out_driver.discard(engine);
    engine.wave_out_driver.close(engine);
    wave_out_shutdown(engine);
    engine.wave_out_driver = saved;
}

}  // namespace
