/*
 * Implements the audio device table over one shared record that tests script and inspect. Calls
 * such as open, queue and reset log an event and change the record, while the test sets the
 * answers and steps the device. A queued buffer leaves by being played or reset, which report it
 * through the done notice, or by stop or close, which drop it without one.
 */
#include "tests/support/fake_audio_device.h"

#include <cstdio>
#include <cstdlib>

namespace {

FakeAudio fake;

int32_t fake_output_count()
{
    fake.events.emplace_back("count");
    return fake.output_count;
}

int32_t fake_format_supported(const AudioFormat& format)
{
    fake.format = format;
    return fake.accepts_format;
}

AudioOpenResult fake_open(const AudioFormat& format, AudioDoneNotice done)
{
    fake.events.emplace_back("open");
    fake.format = format;
    if (fake.open_result == AUDIO_OPENED) {
        fake.open = true;
        fake.done = done;
    }
    return fake.open_result;
}

int32_t fake_reuse(AudioDoneNotice done)
{
    if (!fake.open)
        return -1;
    fake.events.emplace_back("reuse");
    fake.done = done;
    return 0;
}

int32_t fake_queue(AudioBuffer* buffer)
{
    if (!fake.open)
        return -1;
    fake.events.emplace_back("queue");
    fake.queued.push_back(buffer);
    return 0;
}

void hand_back(AudioBuffer* buffer)
{
    ++fake.notices;
    fake.done(buffer);
}

void fake_reset()
{
    fake.events.emplace_back("reset");
    // The buffer is popped before its notice runs and the queue is tested afresh, so a buffer
    // queued by a notice is handed back in the same reset.
    while (!fake.queued.empty()) {
        AudioBuffer* b = fake.queued.front();
        fake.queued.pop_front();
        hand_back(b);
    }
}

uint32_t fake_periods() { return fake.periods; }

int32_t fake_lost() { return fake.open ? fake.lost : 0; }

void fake_stop()
{
    fake.events.emplace_back("stop");
    fake.queued.clear();
}

void fake_close()
{
    fake.events.emplace_back("close");
    fake.open = false;
    fake.queued.clear();
}

void fake_sleep(int32_t)
{
    if (++fake.sleeps > fake.sleep_limit) {
        std::fprintf(stderr, "the driver polled %d times without progress\n", fake.sleeps);
        std::abort();
    }
    if (!fake.stalled)
        ++fake.periods;
    if (fake.on_sleep)
        fake.on_sleep();
}

// Each poll counts as one millisecond, whatever sleep was asked for.
int64_t fake_now_ms() { return fake.frozen_clock ? 0 : fake.sleeps; }

const char* fake_last_error() { return "fake"; }

const AudioDevice fake_device = {
    .output_count = fake_output_count, .format_supported = fake_format_supported, .open = fake_open,
    .reuse = fake_reuse, .queue = fake_queue, .reset = fake_reset, .periods = fake_periods, .lost = fake_lost,
    .stop = fake_stop, .close = fake_close, .sleep_ms = fake_sleep, .now_ms = fake_now_ms,
    .last_error = fake_last_error,
};

}  // namespace

FakeAudio& fake_audio() { return fake; }

void install_fake_audio()
{
    fake = FakeAudio{};
    audio_device = &fake_device;
}

void remove_fake_audio() { audio_device = &sdl_audio_device; }

bool fake_play_one()
{
    if (fake.queued.empty())
        return false;
    AudioBuffer* b = fake.queued.front();
    fake.queued.pop_front();
    fake.events.emplace_back("play");
    // The bytes are copied before the buffer is handed back, since the notice may let the driver
    // refill it.
    fake.played.emplace_back(b->data, b->data + b->bytes);
    hand_back(b);
    return true;
}
