// The SDL audio device on SDL's disk driver, which writes what it played to a file.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "tests/support/temp_dir.h"

namespace {

std::mutex notice_lock;
std::vector<AudioBuffer*> notices;

void note_done(AudioBuffer* buffer)
{
    const std::lock_guard lock(notice_lock);
    notices.push_back(buffer);
}

size_t notice_count()
{
    const std::lock_guard lock(notice_lock);
    return notices.size();
}

TEST(SdlAudioDevice, ResetStopsAtOnceAndReturnsEveryQueuedBufferOnceInOrder)
{
    TempDir dir;
    const std::string file = dir.file("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    notices.clear();

    const AudioDevice& device = sdl_audio_device;
    ASSERT_GE(device.output_count(), 0) << device.last_error();
    const AudioFormat format = {.rate = 44100, .channels = 2, .bits = 16};
    ASSERT_NE(device.format_supported(format), 0);
    ASSERT_EQ(device.open(format, note_done), AUDIO_OPENED) << device.last_error();

    // Three buffers of different lengths, each byte telling which buffer and where.
    std::vector<std::vector<unsigned char>> data;
    std::vector<AudioBuffer> buffers(3);
    std::string queued;
    for (int32_t b = 0; b < 3; ++b) {
        data.emplace_back(static_cast<size_t>(20000 + 6000 * b));
        for (size_t i = 0; i < data[b].size(); ++i)
            data[b][i] = static_cast<unsigned char>(1 + (i / 2 + 85 * b) % 250);
        buffers[b] = {.data = data[b].data(), .bytes = static_cast<int32_t>(data[b].size()), .next = nullptr,
                      .owner = nullptr};
        queued.append(data[b].begin(), data[b].end());
    }
    for (AudioBuffer& b : buffers)
        ASSERT_EQ(device.queue(&b), 0);
    while (notice_count() == 0)
        device.sleep_ms(1);
    device.reset();
    // What of the queue was heard by now, whichever buffer the device had reached (on a
    // busy machine it may have played them all): nothing of it may follow.
    auto at_reset = std::make_unique<AudioPlayLog>();
    sdl_audio_play_log(at_reset.get());
    ASSERT_EQ(notice_count(), 3u);
    EXPECT_EQ(notices, (std::vector<AudioBuffer*>{&buffers[0], &buffers[1], &buffers[2]}));
    device.close();
    // Nothing more comes back after the reset.
    EXPECT_EQ(notice_count(), 3u);

    auto log = std::make_unique<AudioPlayLog>();
    sdl_audio_play_log(log.get());
    const std::string played = read_file(file);
    ASSERT_GE(static_cast<int64_t>(played.size()), log->played_bytes);
    // Silence of the device's own while paused comes first; the log's offsets start behind it.
    const size_t lead = played.size() - static_cast<size_t>(log->played_bytes);
    EXPECT_EQ(played.substr(0, lead), std::string(lead, '\0'));
    std::string heard;
    size_t at = lead;
    for (int32_t i = 0; i < log->run_count; ++i) {
        const size_t start = lead + static_cast<size_t>(log->runs[i].offset);
        heard += played.substr(at, start - at);
        at = start + static_cast<size_t>(log->runs[i].bytes);
    }
    heard += played.substr(at);
    // The device played the first buffer whole (its notice came first), then the queue
    // in order up to the reset, and only silence after it.
    ASSERT_GE(heard.size(), data[0].size());
    ASSERT_LE(heard.size(), queued.size());
    EXPECT_EQ(heard, queued.substr(0, heard.size()));
    EXPECT_EQ(log->played_bytes - log->silence_bytes, static_cast<int64_t>(heard.size()));
    EXPECT_EQ(at_reset->played_bytes - at_reset->silence_bytes, static_cast<int64_t>(heard.size()));
}

TEST(SdlAudioDevice, LeavesTheSignalHandlersAlone)
{
    TempDir dir;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir.file("played.raw").c_str(), 1);
    // As they were before, whatever that was (a test run under nohup ignores SIGINT).
    const int signals[] = {SIGINT, SIGTERM};
    void (*before[2])(int) = {};
    for (int i = 0; i < 2; ++i) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(signals[i], nullptr, &action), 0);
        before[i] = action.sa_handler;
    }
    ASSERT_GE(sdl_audio_device.output_count(), 0) << sdl_audio_device.last_error();
    ASSERT_EQ(sdl_audio_device.open({22050, 1, 8}, note_done), AUDIO_OPENED) << sdl_audio_device.last_error();
    for (int i = 0; i < 2; ++i) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(signals[i], nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, before[i]) << signals[i];
    }
    sdl_audio_device.close();
}

TEST(SdlAudioDevice, AsksOnlyForFormatsItCanName)
{
    const AudioFormat bad[] = {{44100, 3, 16}, {44100, 0, 16}, {44100, 2, 24}, {0, 2, 16}, {-8000, 1, 8}};
    for (const AudioFormat& f : bad)
        EXPECT_EQ(sdl_audio_device.format_supported(f), 0) << f.rate << " " << f.channels << " " << f.bits;
    EXPECT_NE(sdl_audio_device.format_supported({11025, 1, 8}), 0);
}

TEST(SdlAudioDevice, AudioSystemThatCannotStartCountsNoDeviceAndOpensNothing)
{
    setenv("SDL_AUDIODRIVER", "no-such-audio-driver", 1);
    EXPECT_EQ(sdl_audio_device.output_count(), -1);
    EXPECT_NE(std::string(sdl_audio_device.last_error()), "");
    EXPECT_EQ(sdl_audio_device.open({44100, 2, 16}, note_done), AUDIO_OPEN_FAILED);
    AudioBuffer b{};
    EXPECT_EQ(sdl_audio_device.queue(&b), -1);
    sdl_audio_device.reset();
    EXPECT_EQ(sdl_audio_device.reuse(note_done), -1);
    EXPECT_EQ(sdl_audio_device.lost(), 0);
    sdl_audio_device.stop();
    sdl_audio_device.close();
}

}  // namespace
