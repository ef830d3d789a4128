/*
 * Exercises the wave output driver against a fake audio device, so no sound hardware or real
 * waiting is involved. Tests call through the function pointers in `engine.wave_out_driver`:
 * `write` converts a block and queues it on the fake, and `fake_play_one` plays the oldest buffer
 * and hands it back to the driver. Time passes as polls: a driver wait sleeps on the fake, which
 * counts it in `sleeps` and then runs the `on_sleep` hook, where a test decides what the device
 * does. Engine, fake and recorder outlive a test, so the fixture sets them up before an open and
 * shuts the driver down before removing the fake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "output/drivers.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/fake_audio_device.h"
#include "tests/support/recording_control.h"
#include "tests/support/test_engine.h"

namespace {

// Frames in one driver buffer. As 16-bit stereo that is 8192 * 2 * 2 = 32768 bytes, or about 186
// ms of sound at 44100 Hz.
constexpr int32_t FRAMES = 8192;

// Starts a test with the driver closed, three buffers of 16-bit stereo at 44100 Hz, and a fresh
// fake and recorder. A test that wants other settings changes the record before it calls `open`,
// since the driver takes them over at that point.
class WaveOutDriver : public testing::Test {
protected:
    void SetUp() override
    {
        // The recorder and the fake go in before a test opens the driver, so that its messages and
        // device calls land in them from the start.
        install_recording_control();
        install_fake_audio();
        saved_ = engine.wave_out_driver;
        engine.wave_out_driver.encoding = ENCODING_16BIT;
        engine.wave_out_driver.rate = 44100;
        engine.wave_out_driver.buffer_count = 3;
        // The driver counts a returned buffer only while this is set. Left at 0, a full queue
        // would never drain and the first write that waits would not end as the tests expect.
        engine.playing = 1;
    }
    void TearDown() override
    {
        // The hook of the finished test may no longer play anything. With this one each poll plays
        // a buffer, so a wait during shutdown can end.
        fake_audio().on_sleep = [] { fake_play_one(); };
        // The wait check and the stop request outlive the test; either would cut short the waits
        // of the next one.
        set_wave_out_wait_check(engine, nullptr);
        clear_stop_request();
        // A plain `close` may keep the device open for the next song, so the shutdown is what
        // really releases it. It has to come before the fake is removed, while the device calls
        // still reach the fake.
        wave_out_shutdown(engine);
        engine.playing = 0;
        remove_fake_audio();
        engine.wave_out_driver.encoding = saved_.encoding;
        engine.wave_out_driver.rate = saved_.rate;
        engine.wave_out_driver.buffer_count = saved_.buffer_count;
    }

    // Writes a full stereo block whose every sample is `mix`; returns the polls it took.
    int32_t write_block(int32_t mix, int32_t frames = FRAMES)
    {
        // The block is full size even when `frames` is smaller, because the driver converts and
        // queues a whole buffer whatever the count of valid frames.
        block_.assign(2 * FRAMES, mix);
        // The result is a difference, so polls from earlier waits don't count. The return value of
        // `write` is dropped: 0 here means "did not wait", not "succeeded", and tests that care
        // about failure call the driver directly.
        const int32_t before = fake_audio().sleeps;
        engine.wave_out_driver.write(engine, block_.data(), frames);
        return fake_audio().sleeps - before;
    }

    // Kept in the fixture so that the samples stay in place for the whole call and the storage is
    // reused between writes.
    std::vector<int32_t> block_;
    // Copy of the driver record from before the test. `TearDown` puts back the three settings that
    // tests change.
    OutputDriver saved_{};
};

TEST_F(WaveOutDriver, FourthWriteWaitsUntilTheDeviceHasPlayedTheFirstBuffer)
{
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0) << recorded_text();
    // Block i is filled with i << 12, which converts to the 16-bit sample i, so a buffer can be
    // recognised by its first byte.
    for (int32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(write_block(i << 12), 0) << "write " << i;
    ASSERT_EQ(fake_audio().queued.size(), 3u);
    // Remembered now, because the front of the queue changes as soon as this buffer is played.
    AudioBuffer* first = fake_audio().queued.front();

    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake] {
        // The first three writes did not poll, so the count starts at 0 here. The fake counts a
        // poll before it runs the hook, so the buffer comes back during the fifth poll and the
        // write returns without a sixth.
        if (fake.sleeps == 5)
            fake_play_one();
    };
    EXPECT_EQ(write_block(4 << 12), 5);
    ASSERT_EQ(fake.played.size(), 1u);
    // The first block, as 16-bit samples of value 1.
    EXPECT_EQ(fake.played[0][0], 1);
    // The high byte of the same sample: 1 is stored as the bytes 1, 0, low byte first.
    EXPECT_EQ(fake.played[0][1], 0);
    // The buffer that came back is the one the fourth write filled.
    ASSERT_EQ(fake.queued.size(), 3u);
    // Identity matters, not just the count: the driver must refill the buffer that was returned
    // and not one the device still holds.
    EXPECT_EQ(fake.queued.back(), first);
    EXPECT_EQ(first->data[0], 4);
}

TEST_F(WaveOutDriver, DiscardReturnsEveryQueuedBufferSoTheNextWritesDoNotWait)
{
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    for (int32_t i = 0; i < 3; ++i)
        write_block(0);
    engine.wave_out_driver.discard(engine);
    // Discarding hands the three buffers back with a notice for each, but without playing them, so
    // `played` stays empty.
    EXPECT_TRUE(fake_audio().queued.empty());
    EXPECT_EQ(fake_audio().notices, 3);
    EXPECT_TRUE(fake_audio().played.empty());
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(write_block(0), 0) << "write " << i;
    // Three came back, not more: a fourth waits again.
    fake_audio().on_sleep = [] { fake_play_one(); };
    // The hook frees one buffer per poll, so a single poll is enough. A result of 0 would mean the
    // driver had counted more free buffers than it owns.
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, CloseRightAfterTheLastWriteReturnsOnlyOnceEveryBufferIsPlayed)
{
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    for (int32_t i = 0; i < 3; ++i)
        write_block(0);
    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake] {
        // Buffers finish at polls 4, 8 and 12. Spacing them out shows that the close keeps waiting
        // after the first and second notices.
        if (fake.sleeps % 4 == 0)
            fake_play_one();
    };
    engine.wave_out_driver.close(engine);
    EXPECT_EQ(fake.played.size(), 3u);
    // One poll more: the device's next period, in which the last buffer's sound went out.
    EXPECT_EQ(fake.sleeps, 13);
    // The last four events show the order: the device is stopped after the third buffer has been
    // played, so no sound is cut off.
    const std::vector<std::string> tail(fake.events.end() - 4, fake.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"play", "play", "play", "stop"}));
}

TEST_F(WaveOutDriver, NoticeWhilePlayingIsClearChangesNothing)
{
    // With a single buffer, one miscounted notice decides whether the next write waits.
    engine.wave_out_driver.buffer_count = 1;
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    write_block(0);
    AudioBuffer* only = fake_audio().queued.front();
    // The fake gives the buffer back while `playing` is 0, and the driver leaves its count alone.
    // Setting it to 1 again afterwards does not make up for the notice.
    engine.playing = 0;
    ASSERT_TRUE(fake_play_one());
    engine.playing = 1;
    // The buffer is still counted as queued: the next write waits until it comes back.
    FakeAudio& fake = fake_audio();
    fake.on_sleep = [&fake, only] {
        // The fake's own queue is already empty, so playing would return nothing. The notice is
        // sent by hand at poll 7, and that one counts.
        if (fake.sleeps == 7)
            fake.done(only);
    };
    EXPECT_EQ(write_block(0), 7);
}

TEST_F(WaveOutDriver, SecondNoticeForAFreeBufferIsIgnored)
{
    engine.wave_out_driver.buffer_count = 1;
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    write_block(0);
    AudioBuffer* only = fake_audio().queued.front();
    ASSERT_TRUE(fake_play_one());
    fake_audio().done(only);   // a device that reports the same buffer twice
    // The buffer is free once, so this write goes through without a poll.
    EXPECT_EQ(write_block(0), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    // Had the repeated notice been counted, two buffers would seem free and this write would
    // return 0 and overwrite sound still queued.
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, BufferCountBelowOneCountsAsOne)
{
    engine.wave_out_driver.buffer_count = 0;
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    // With a count of 0 taken as 1 the first write finds its buffer free; the second has to wait
    // for that same buffer.
    EXPECT_EQ(write_block(0), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    EXPECT_EQ(write_block(0), 1);
}

TEST_F(WaveOutDriver, ClosedDriverDoesNothing)
{
    // The first round meets a driver that was not yet opened in this test, the second one that was
    // opened and closed again. Both must behave alike.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Taken anew in each round, since the open and close at the end of the first round add
        // events of their own.
        const size_t events = fake_audio().events.size();
        engine.wave_out_driver.drain(engine);
        engine.wave_out_driver.discard(engine);
        engine.wave_out_driver.close(engine);
        block_.assign(2 * FRAMES, 0);
        // Called directly because `write_block` drops the return value, and -1 is the only sign
        // that nothing was taken.
        EXPECT_EQ(engine.wave_out_driver.write(engine, block_.data(), FRAMES), -1);
        EXPECT_EQ(fake_audio().events.size(), events);
        EXPECT_EQ(fake_audio().sleeps, 0);
        // Then once more after an open and a close.
        ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
        engine.wave_out_driver.close(engine);
    }
}

TEST_F(WaveOutDriver, SecondOpenWhileOpenFailsAndLeavesTheOpenDriverPlaying)
{
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    write_block(1 << 12);
    EXPECT_EQ(engine.wave_out_driver.open(engine), -1);
    EXPECT_EQ(recorder().messages, std::vector<std::string>{"Unable to Open Audio Device"});
    // One "open" event: the second attempt is refused before it reaches the device, so the running
    // one is not disturbed.
    EXPECT_EQ(std::count(fake_audio().events.begin(), fake_audio().events.end(), "open"), 1);
    EXPECT_EQ(write_block(2 << 12), 0);
    fake_audio().on_sleep = [] { fake_play_one(); };
    engine.wave_out_driver.close(engine);
    // Both blocks arrive in order, one from before and one from after the refused open, so the
    // queue and its count survived it.
    ASSERT_EQ(fake_audio().played.size(), 2u);
    EXPECT_EQ(fake_audio().played[1][0], 2);
}

// `buffer_bytes` is 8192 frames * channels * bits / 8; for 16-bit mono, 8192 * 1 * 2 = 16384.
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
        engine.wave_out_driver.encoding = c.encoding;
        engine.wave_out_driver.rate = c.rate;
        ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
        EXPECT_EQ(fake_audio().format.rate, c.rate);
        EXPECT_EQ(fake_audio().format.channels, c.channels);
        EXPECT_EQ(fake_audio().format.bits, c.bits);
        // A change to the record while open waits for the next open.
        engine.wave_out_driver.encoding = c.encoding ^ (ENCODING_MONO | ENCODING_16BIT);

        std::vector<int32_t> block(2 * FRAMES);
        // A rising ramp from -(1 << 28) to 395125193. At 1 << 12 per 16-bit step that is about
        // -65536 to 96466, well outside the 16-bit range on both sides, so clipping is compared as
        // well as scaling.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<int32_t>(i * 40503u) - (1 << 28);
        // The conversion works in place and packs its output at the front of the array, so the
        // expected bytes are made on a copy and compared as bytes from its start.
        std::vector<int32_t> expected = block;
        // In mono the block's first 8192 values are the frames; the rest of the array is not used.
        const int32_t samples = FRAMES * c.channels;
        if (c.bits == 16)
            convert_to_s16(expected.data(), samples);
        else
            convert_to_u8(expected.data(), samples);
        // Only 10 frames are valid: the whole buffer is queued all the same.
        engine.wave_out_driver.write(engine, block.data(), 10);
        ASSERT_TRUE(fake_play_one());
        const std::vector<unsigned char>& played = fake_audio().played.back();
        ASSERT_EQ(played.size(), static_cast<size_t>(c.buffer_bytes));
        EXPECT_TRUE(std::equal(played.begin(), played.end(), reinterpret_cast<const unsigned char*>(expected.data())));
        engine.wave_out_driver.close(engine);
    }
}

// One way an open can go: -1 for `output_count` means the audio system did not start, 0 that it
// lists no device. With 0 the driver still tries to open one, and only a failure of that attempt
// leads to the "no devices" message.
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
        // A device kept from the case before would be taken again without asking the new settings,
        // so each case begins with a shutdown and a fresh fake.
        wave_out_shutdown(engine);
        install_recording_control();
        install_fake_audio();
        FakeAudio& fake = fake_audio();
        fake.output_count = c.output_count;
        fake.accepts_format = c.accepts_format;
        fake.open_result = c.open_result;
        if (c.message == nullptr) {
            EXPECT_EQ(engine.wave_out_driver.open(engine), 0);
            EXPECT_TRUE(recorder().messages.empty()) << recorded_text();
            engine.wave_out_driver.close(engine);
            continue;
        }
        EXPECT_EQ(engine.wave_out_driver.open(engine), -1);
        EXPECT_EQ(recorder().messages, std::vector<std::string>{c.message});
        // The audio system that the attempt started is stopped again.
        ASSERT_FALSE(fake.events.empty());
        EXPECT_EQ(fake.events.back(), "close");
        // The device is asked to open only if the audio system started and the format check
        // passed; otherwise the attempt ends earlier.
        EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "open"),
                  c.output_count >= 0 && c.accepts_format ? 1 : 0);
        // Nothing was queued, and the driver stays closed.
        block_.assign(2 * FRAMES, 0);
        EXPECT_EQ(engine.wave_out_driver.write(engine, block_.data(), FRAMES), -1);
        EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "queue"), 0);

        // Resets the fake in place to a working device, keeping the reference `fake` valid. The
        // recorded events go too, and the failed attempt must have left nothing behind that
        // hinders this open.
        fake = FakeAudio{};
        ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(write_block(0), 0);
        fake.on_sleep = [] { fake_play_one(); };
        engine.wave_out_driver.close(engine);
        EXPECT_EQ(fake.played.size(), 3u);
    }
}

// A device whose sound server stopped: it takes no buffer and begins no period. Every
// wait of the driver ends at the poll that finds a stop, whether the front end's check
// or a signal asks for it, and the device is not given up for it.
TEST_F(WaveOutDriver, AStopEndsEveryWaitOnAStalledDeviceAtOnce)
{
    struct WaitCase {
        const char* name;
        int32_t writes_before;   // 3: the fourth write waits for a buffer
        void (*wait)();
    };
    // Static, like `asked_at` below, because the lambdas in the table become plain function
    // pointers and can't capture locals.
    static std::vector<int32_t> block(2 * FRAMES);
    const WaitCase waits[] = {
        {"write", 3, [] { engine.wave_out_driver.write(engine, block.data(), FRAMES); }},
        {"drain", 2, [] { engine.wave_out_driver.drain(engine); }},
        {"close", 1, [] { engine.wave_out_driver.close(engine); }},
    };
    static int32_t asked_at = 0;
    for (const bool by_signal : {false, true}) {
        for (const WaitCase& w : waits) {
            SCOPED_TRACE(std::string(w.name) + (by_signal ? " by signal" : " by check"));
            wave_out_shutdown(engine);
            install_recording_control();
            install_fake_audio();
            FakeAudio& fake = fake_audio();
            ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
            for (int32_t i = 0; i < w.writes_before; ++i)
                write_block(0);
            fake.stalled = true;
            // Poll 50 is far below the point where a stalled device is given up, so a wait ending
            // there ended because of the stop.
            asked_at = 50;
            if (by_signal) {
                fake.on_sleep = [&fake] {
                    if (fake.sleeps == asked_at)
                        request_stop(15);
                };
            } else {
                set_wave_out_wait_check(engine, [] { return fake_audio().sleeps >= asked_at ? 1 : 0; });
            }
            w.wait();
            EXPECT_EQ(fake.sleeps, asked_at);
            EXPECT_EQ(wave_out_lost(engine), 0);
            EXPECT_TRUE(recorder().messages.empty()) << recorded_text();
            set_wave_out_wait_check(engine, nullptr);
            clear_stop_request();
            fake.on_sleep = nullptr;
            // Takes back what the stalled device still holds, so that the close after it has
            // nothing to wait for. In the "close" case the driver is closed already and both calls
            // do nothing.
            engine.wave_out_driver.discard(engine);
            engine.wave_out_driver.close(engine);
        }
    }
}

TEST_F(WaveOutDriver, ADeviceThatTakesNoSoundForSecondsIsGivenUpAsLost)
{
    // The limit at 44100 Hz: 4 s and two buffers' time.
    const int32_t limit = 4000 + 2 * FRAMES * 1000 / 44100;
    struct StallCase {
        const char* name;
        int32_t writes;   // 4: the last write waits for a buffer; 1: the drain waits for a period
        bool play_all;
    };
    for (const StallCase& c : {StallCase{"write", 4, false}, StallCase{"drain", 1, true}}) {
        SCOPED_TRACE(c.name);
        wave_out_shutdown(engine);
        install_recording_control();
        install_fake_audio();
        FakeAudio& fake = fake_audio();
        ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
        fake.stalled = true;
        for (int32_t i = 0; i < c.writes; ++i)
            write_block(0);
        // Plays what is queued by hand, so that the drain waits not for a buffer but for the next
        // period, which a stalled device does not begin.
        if (c.play_all)
            while (fake_play_one()) {
            }
        // In the "write" case the fourth write has already given the device up, so this call adds
        // no poll and the count below holds for both cases.
        engine.wave_out_driver.drain(engine);
        // The wait ends at the first poll past the limit, the 4372nd.
        EXPECT_EQ(fake.sleeps, limit + 1);
        EXPECT_EQ(wave_out_lost(engine), 1);
        ASSERT_EQ(recorder().messages.size(), 2u) << recorded_text();
        EXPECT_EQ(recorder().messages[0], "Unable to Open Audio Device");
        EXPECT_EQ(recorder().messages[1], "audio device lost: it took no sound for several seconds");
        // Given up: writes and waits return at once, and the close lets the device go.
        EXPECT_EQ(write_block(0), 0);
        // Still the event from before the loss: the write after it queued nothing.
        EXPECT_EQ(fake.events.back(), c.play_all ? "play" : "queue");
        engine.wave_out_driver.close(engine);
        EXPECT_EQ(fake.events.back(), "close");
        EXPECT_EQ(fake.sleeps, limit + 1);
        // The next song starts the audio system again and opens afresh.
        fake.stalled = false;
        ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
        // The second "open" shows that a lost device is let go at the close and not kept for the
        // next song.
        EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "open"), 2);
        EXPECT_EQ(wave_out_lost(engine), 0);
    }
}

TEST_F(WaveOutDriver, ADeviceTheAudioSystemClosedEndsTheSongWithTheMessage)
{
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    EXPECT_EQ(write_block(1 << 12), 0);
    FakeAudio& fake = fake_audio();
    // The system still takes buffers from a lost device: the write must look.
    fake.on_sleep = [] { fake_play_one(); };
    fake.lost = 1;
    block_.assign(2 * FRAMES, 0);
    EXPECT_EQ(engine.wave_out_driver.write(engine, block_.data(), FRAMES), -1);
    EXPECT_EQ(fake.sleeps, 0);
    // Only the write from before the loss reached the device.
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "queue"), 1);
    EXPECT_EQ(wave_out_lost(engine), 1);
    EXPECT_EQ(recorder().messages,
              (std::vector<std::string>{"Unable to Open Audio Device", "audio device lost: the audio system closed it"}));
    engine.wave_out_driver.close(engine);
    EXPECT_EQ(fake.events.back(), "close");
}

// A skip, a new song, a change back: the device opens once for each format in a row.
TEST_F(WaveOutDriver, AnotherSongAtTheSameFormatTakesTheOpenDevice)
{
    FakeAudio& fake = fake_audio();
    // From here the order of calls is what counts: closing keeps the device, and the next open
    // compares its format with the new one before it decides between taking and closing it.
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    for (int32_t i = 0; i < 3; ++i)
        write_block(0);
    engine.wave_out_driver.discard(engine);   // the skip: every buffer back at once
    engine.wave_out_driver.close(engine);
    EXPECT_EQ(fake.sleeps, 0);
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    EXPECT_EQ(write_block(1 << 12), 0);
    // The taken device plays the new song's buffer and hands it back to this driver.
    ASSERT_TRUE(fake_play_one());
    EXPECT_EQ(fake.played.back()[0], 1);
    EXPECT_EQ(write_block(0), 0);
    engine.wave_out_driver.close(engine);
    // A different rate makes the kept device useless: it is closed, and the devices are counted
    // and opened from the start.
    engine.wave_out_driver.rate = 22050;
    ASSERT_EQ(engine.wave_out_driver.open(engine), 0);
    engine.wave_out_driver.close(engine);
    const std::vector<std::string> opens = {"count", "open", "reuse", "close", "count", "open"};
    std::vector<std::string> seen;
    // Leaves out queue, play and stop events. What remains has no "count" before "reuse", since
    // taking the kept device needs no search for one.
    std::copy_if(fake.events.begin(), fake.events.end(), std::back_inserter(seen), [](const std::string& e) {
        return e == "count" || e == "open" || e == "reuse" || e == "close";
    });
    EXPECT_EQ(seen, opens);
    EXPECT_EQ(fake.format.rate, 22050);
}

}  // namespace
