#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output/drivers.h"
#include "records/engine_state.h"
#include "tests/support/fake_audio_device.h"
#include "tests/support/recording_control.h"

namespace {

constexpr int32_t FRAMES = 8192;

class WaveOutDriver : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        install_fake_audio();
        saved_ = wave_out_driver;
        wave_out_driver.encoding = ENCODING_16BIT;
        wave_out_driver.rate = 44100;
        wave_out_driver.buffer_count = 3;
        playing = 1;
    }
    void TearDown() override
    {
        fake_audio().on_sleep = [] { fake_play_one(); };
        wave_out_driver.close();
        playing = 0;
        remove_fake_audio();
        wave_out_driver.encoding = saved_.encoding;
        wave_out_driver.rate = saved_.rate;
        wave_out_driver.buffer_count = saved_.buffer_count;
    }

    // Writes a full stereo block whose every sample is `mix`; returns the polls it took.
    int32_t write_block(int32_t mix, int32_t frames = FRAMES)
    {
        block_.assign(2 * FRAMES, mix);
        const int32_t before = fake_audio().sleeps;
        wave_out_driver.write(block_.data(), frames);
        return fake_audio().sleeps - before;
    }

    std::vector<int32_t> block_;
    OutputDriver saved_{};
};

TEST_F(WaveOutDriver, FourthWriteWaitsUntilTheDeviceHasPlayedTheFirstBuffer)
{
    ASSERT_EQ(wave_out_driver.open(), 0) << recorded_text();
    for (int32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(write_block(i << 12), 0) << "write " << i;
    ASSERT_EQ(fake_audio().queued.size(), 3u);
    AudioBuffer* first = fake_audio().queued.front();

    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake] {
        if (fake.sleeps == 5)
            fake_play_one();
    };
    EXPECT_EQ(write_block(4 << 12), 5);
    ASSERT_EQ(fake.played.size(), 1u);
    // The first block, as 16-bit samples of value 1.
    EXPECT_EQ(fake.played[0][0], 1);
    EXPECT_EQ(fake.played[0][1], 0);
    // The buffer that came back is the one the fourth write filled.
    ASSERT_EQ(fake.queued.size(), 3u);
    EXPECT_EQ(fake.queued.back(), first);
    EXPECT_EQ(first->data[0], 4);
}

TEST_F(WaveOutDriver, DiscardReturnsEveryQueuedBufferSoTheNextWritesDoNotWait)
{
    ASSERT_EQ(wave_out_driver.open(), 0);
    for (int32_t i = 0; i < 3; ++i)
        write_block(0);
    wave_out_driver.discard();
    EXPECT_TRUE(fake_audio().queued.empty());
    EXPECT_EQ(fake_audio().notices, 3);
    EXPECT_TRUE(fake_audio().played.empty());
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(write_block(0), 0) << "write " << i;
    // Three came back, not more: a fourth waits again.
    fake_audio().on_sleep = [] { fake_play_one(); };
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, CloseRightAfterTheLastWriteReturnsOnlyOnceEveryBufferIsPlayed)
{
    ASSERT_EQ(wave_out_driver.open(), 0);
    for (int32_t i = 0; i < 3; ++i)
        write_block(0);
    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake] {
        if (fake.sleeps % 4 == 0)
            fake_play_one();
    };
    wave_out_driver.close();
    EXPECT_EQ(fake.played.size(), 3u);
    EXPECT_EQ(fake.sleeps, 12);
    const std::vector<std::string> tail(fake.events.end() - 5, fake.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"play", "play", "play", "drain", "close"}));
}

TEST_F(WaveOutDriver, NoticeWhilePlayingIsClearChangesNothing)
{
    wave_out_driver.buffer_count = 1;
    ASSERT_EQ(wave_out_driver.open(), 0);
    write_block(0);
    AudioBuffer* only = fake_audio().queued.front();
    playing = 0;
    ASSERT_TRUE(fake_play_one());
    playing = 1;
    // The buffer is still counted as queued: the next write waits until it comes back.
    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake, only] {
        if (fake.sleeps == 7)
            fake.done(only);
    };
    EXPECT_EQ(write_block(0), 7);
}

TEST_F(WaveOutDriver, SecondNoticeForAFreeBufferIsIgnored)
{
    wave_out_driver.buffer_count = 1;
    ASSERT_EQ(wave_out_driver.open(), 0);
    write_block(0);
    AudioBuffer* only = fake_audio().queued.front();
    ASSERT_TRUE(fake_play_one());
    fake_audio().done(only);   // a device that reports the same buffer twice
    EXPECT_EQ(write_block(0), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, BufferCountBelowOneCountsAsOne)
{
    wave_out_driver.buffer_count = 0;
    ASSERT_EQ(wave_out_driver.open(), 0);
    EXPECT_EQ(write_block(0), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, ClosedDriverDoesNothing)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t events = fake_audio().events.size();
        wave_out_driver.drain();
        wave_out_driver.discard();
        wave_out_driver.close();
        block_.assign(2 * FRAMES, 0);
        EXPECT_EQ(wave_out_driver.write(block_.data(), FRAMES), -1);
        EXPECT_EQ(fake_audio().events.size(), events);
        EXPECT_EQ(fake_audio().sleeps, 0);
        // Then once more after an open and a close.
        ASSERT_EQ(wave_out_driver.open(), 0);
        wave_out_driver.close();
    }
}

TEST_F(WaveOutDriver, SecondOpenWhileOpenFailsAndLeavesTheOpenDriverPlaying)
{
    ASSERT_EQ(wave_out_driver.open(), 0);
    write_block(1 << 12);
    EXPECT_EQ(wave_out_driver.open(), -1);
    EXPECT_EQ(recorder().messages, std::vector<std::string>{"Unable to Open Audio Device"});
    EXPECT_EQ(std::count(fake_audio().events.begin(), fake_audio().events.end(), "open"), 1);
    EXPECT_EQ(write_block(2 << 12), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    wave_out_driver.close();
    ASSERT_EQ(fake_audio().played.size(), 2u);
    EXPECT_EQ(fake_audio().played[1][0], 2);
}

struct FormatCase {
    int32_t encoding;
    int32_t rate;
    int32_t channels, bits, buffer_bytes;
};

TEST_F(WaveOutDriver, QueuesOneWholeBufferConvertedWithTheEncodingItWasOpenedWith)
{
    const FormatCase cases[] = {
        {ENCODING_MONO, 11025, 1, 8, 8192},
        {ENCODING_MONO | ENCODING_16BIT, 22050, 1, 16, 16384},
        {0, 32000, 2, 8, 16384},
        {ENCODING_16BIT, 44100, 2, 16, 32768},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.encoding);
        wave_out_driver.encoding = c.encoding;
        wave_out_driver.rate = c.rate;
        ASSERT_EQ(wave_out_driver.open(), 0);
        EXPECT_EQ(fake_audio().format.rate, c.rate);
        EXPECT_EQ(fake_audio().format.channels, c.channels);
        EXPECT_EQ(fake_audio().format.bits, c.bits);
        // A change to the record while open waits for the next open.
        wave_out_driver.encoding = c.encoding ^ (ENCODING_MONO | ENCODING_16BIT);

        std::vector<int32_t> block(2 * FRAMES);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<int32_t>(i * 40503u) - (1 << 28);
        std::vector<int32_t> expected = block;
        const int32_t samples = FRAMES * c.channels;
        if (c.bits == 16)
            convert_to_s16(expected.data(), samples);
        else
            convert_to_u8(expected.data(), samples);
        // Only 10 frames are valid: the whole buffer is queued all the same.
        wave_out_driver.write(block.data(), 10);
        ASSERT_TRUE(fake_play_one());
        const std::vector<unsigned char>& played = fake_audio().played.back();
        ASSERT_EQ(played.size(), static_cast<size_t>(c.buffer_bytes));
        EXPECT_TRUE(std::equal(played.begin(), played.end(), reinterpret_cast<const unsigned char*>(expected.data())));
        wave_out_driver.close();
    }
}

struct OpenCase {
    const char* name;
    int32_t output_count;
    int32_t accepts_format;
    AudioOpenResult open_result;
    const char* message;   // null: the device opens
};

TEST_F(WaveOutDriver, OpenReportsWhyTheDeviceCannotPlayAndTheNextOpenWorks)
{
    const OpenCase cases[] = {
        {"audio system cannot start", -1, 1, AUDIO_OPENED, "No audio devices present!"},
        {"no device listed, none opens", 0, 1, AUDIO_OPEN_FAILED, "No audio devices present!"},
        {"no device listed, the default opens", 0, 1, AUDIO_OPENED, nullptr},
        {"format not possible", 1, 0, AUDIO_OPENED, "Unsupported format!"},
        {"format refused at open", 1, 1, AUDIO_FORMAT_REFUSED, "Unsupported format!"},
        {"open fails", 1, 1, AUDIO_OPEN_FAILED, "Unable to Open Audio Device"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        install_recording_control();
        install_fake_audio();
        FakeAudio& fake = fake_audio();
        fake.output_count = c.output_count;
        fake.accepts_format = c.accepts_format;
        fake.open_result = c.open_result;
        if (c.message == nullptr) {
            EXPECT_EQ(wave_out_driver.open(), 0);
            EXPECT_TRUE(recorder().messages.empty()) << recorded_text();
            wave_out_driver.close();
            continue;
        }
        EXPECT_EQ(wave_out_driver.open(), -1);
        EXPECT_EQ(recorder().messages, std::vector<std::string>{c.message});
        // The audio system that the attempt started is stopped again.
        ASSERT_FALSE(fake.events.empty());
        EXPECT_EQ(fake.events.back(), "close");
        EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "open"),
                  c.output_count >= 0 && c.accepts_format ? 1 : 0);
        // Nothing was queued, and the driver stays closed.
        block_.assign(2 * FRAMES, 0);
        EXPECT_EQ(wave_out_driver.write(block_.data(), FRAMES), -1);
        EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "queue"), 0);

        fake = FakeAudio{};
        ASSERT_EQ(wave_out_driver.open(), 0);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(write_block(0), 0);
        fake.on_sleep = [] { fake_play_one(); };
        wave_out_driver.close();
        EXPECT_EQ(fake.played.size(), 3u);
    }
}

}  // namespace
