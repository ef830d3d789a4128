#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "output/drivers.h"
#include "platform/audio_device.h"
#include "platform/stop_signals.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"

namespace {

constexpr int32_t BUFFER_FRAMES = 8192;

// Every buffer is on the free stack, queued in the device, or in write's hands between
// taking it and queueing it.
AudioBuffer** free_headers = nullptr;   // entries below free_count hold the free buffers
// Polled without the lock by write, drain and close; written only under buffer_lock.
std::atomic<int32_t> free_count{0};
std::mutex buffer_lock;
AudioBuffer* buffer_table = nullptr;    // all buffers, whichever place they are in

// What the driver was opened with; later changes to the record wait for the next open.
int32_t open_buffers = 0;
int32_t open_encoding = 0;
int32_t buffer_samples = 0;
int32_t buffer_bytes = 0;
const AudioDevice* device = nullptr;    // null while closed
bool queued_since_reset = false;        // a drain has sound to wait for

// The device stays open between songs while the format stays the same: a new open
// restarts the audio system, which takes seconds with some sound servers, and every
// skip would pay for it.
const AudioDevice* kept_device = nullptr;
AudioFormat kept_format{};

bool device_lost = false;               // since the last open
int64_t stall_limit_ms = 0;
int32_t (*wait_check)() = nullptr;

// The device's notice for a buffer that was played or returned by a reset.
void buffer_done(AudioBuffer* buffer)
{
    if (engine.playing.load() == 0)
        return;
    const std::lock_guard lock(buffer_lock);
    const int32_t n = free_count.load();
    // A second notice for a free buffer (or one after close) would overrun the stack.
    if (n >= open_buffers)
        return;
    free_headers[n] = buffer;
    free_count.store(n + 1);
}

void release_buffers()
{
    const std::lock_guard lock(buffer_lock);
    if (buffer_table != nullptr)
        for (int32_t i = 0; i < open_buffers; ++i)
            std::free(buffer_table[i].data);
    std::free(buffer_table);
    std::free(free_headers);
    buffer_table = nullptr;
    free_headers = nullptr;
    free_count.store(0);
    open_buffers = 0;
}

bool same_format(const AudioFormat& a, const AudioFormat& b)
{
    return a.rate == b.rate && a.channels == b.channels && a.bits == b.bits;
}

void give_up_device(const char* why)
{
    device_lost = true;
    engine.control_interface->message("Unable to Open Audio Device");
    engine.control_interface->message("audio device lost: %s", why);
}

// Polls until `ready` holds. A stop (a signal, or what the front end's check sees) ends
// the wait at once; a device that is gone, or has taken nothing for the stall limit,
// is given up as lost.
template <class Ready>
bool wait_for_device(Ready ready)
{
    const int64_t start = device->now_ms();
    while (!ready()) {
        if (device->lost() != 0) {
            give_up_device("the audio system closed it");
            return false;
        }
        if (stop_requested() || (wait_check != nullptr && wait_check() != 0))
            return false;
        if (device->now_ms() - start > stall_limit_ms) {
            give_up_device("it took no sound for several seconds");
            return false;
        }
        device->sleep_ms(1);
    }
    return true;
}

void close_kept_device()
{
    if (kept_device != nullptr)
        kept_device->close();
    kept_device = nullptr;
}

int audio_open()
{
    // The device is in use, by this driver: leave the open one as it is.
    if (device != nullptr) {
        engine.control_interface->message("Unable to Open Audio Device");
        return -1;
    }
    const OutputDriver& d = wave_out_driver;
    // Fewer than one buffer would make write wait forever.
    const int32_t count = std::max(d.buffer_count, 1);
    free_headers = static_cast<AudioBuffer**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(AudioBuffer*)));
    if (free_headers == nullptr)
        return -1;
    open_encoding = d.encoding;
    buffer_samples = BUFFER_FRAMES * output_channels(open_encoding);
    buffer_bytes = buffer_samples * output_sample_bytes(open_encoding);

    buffer_table = static_cast<AudioBuffer*>(std::calloc(static_cast<size_t>(count), sizeof(AudioBuffer)));
    open_buffers = count;
    if (buffer_table == nullptr) {
        release_buffers();
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        AudioBuffer& b = buffer_table[i];
        b.data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(buffer_bytes), 1));
        if (b.data == nullptr) {
            release_buffers();
            return -1;
        }
        b.bytes = buffer_bytes;
        free_headers[i] = &b;
    }
    free_count.store(count);

    const AudioDevice* dev = audio_device;
    const AudioFormat format = {.rate = d.rate, .channels = output_channels(open_encoding),
                                .bits = 8 * output_sample_bytes(open_encoding)};
    device_lost = false;
    queued_since_reset = false;
    // Twice a buffer's time and then some: a device that plays takes one long before.
    stall_limit_ms = 4000 + 2 * int64_t{BUFFER_FRAMES} * 1000 / std::max(d.rate, 1);
    if (kept_device != nullptr && (kept_device != dev || !same_format(kept_format, format) || dev->lost() != 0))
        close_kept_device();
    if (kept_device != nullptr && dev->reuse(buffer_done) == 0) {
        device = dev;
        return 0;
    }
    kept_device = nullptr;

    const int32_t devices = dev->output_count();
    const char* failure = nullptr;
    if (devices < 0) {
        failure = "No audio devices present!";
    } else if (dev->format_supported(format) == 0) {
        failure = "Unsupported format!";
    } else {
        switch (dev->open(format, buffer_done)) {
        case AUDIO_OPENED:
            device = dev;
            kept_device = dev;
            kept_format = format;
            return 0;
        case AUDIO_FORMAT_REFUSED:
            failure = "Unsupported format!";
            break;
        default:
            // A backend that lists no device may still open its default one: only a
            // failed open tells that there is none.
            failure = devices == 0 ? "No audio devices present!" : "Unable to Open Audio Device";
            break;
        }
    }
    engine.control_interface->message("%s", failure);
    dev->close();
    release_buffers();
    return -1;
}

int audio_write(int32_t* samples, int32_t)
{
    if (device == nullptr || device_lost)
        return -1;
    // SDL goes on taking sound from a device it has lost, so the wait alone misses it.
    if (device->lost() != 0) {
        give_up_device("the audio system closed it");
        return -1;
    }
    // Only this thread takes buffers: once one is seen free it stays free until taken.
    if (!wait_for_device([] { return free_count.load() != 0; }))
        return -1;
    AudioBuffer* buffer;
    {
        const std::lock_guard lock(buffer_lock);
        const int32_t n = free_count.load() - 1;
        free_count.store(n);
        buffer = free_headers[n];
        free_headers[n] = nullptr;
    }
    // A whole buffer whatever the frame count: the engine's blocks hold this many frames
    // and it clears them after each write, so the tail of the last one is silence.
    convert_for_encoding(samples, buffer_samples, open_encoding, nullptr);
    std::memcpy(buffer->data, samples, static_cast<size_t>(buffer_bytes));
    queued_since_reset = true;
    return device->queue(buffer);
}

void audio_drain()
{
    if (device == nullptr || device_lost)
        return;
    if (!wait_for_device([] { return free_count.load() == open_buffers; }) || !queued_since_reset)
        return;
    // The last buffer handed back has been copied into a period; the next period's
    // start means the backend has taken it.
    const uint32_t seen = device->periods();
    if (wait_for_device([seen] { return device->periods() != seen; }))
        queued_since_reset = false;
}

void audio_discard()
{
    if (device == nullptr)
        return;
    device->reset();
    queued_since_reset = false;
}

void audio_close()
{
    if (device == nullptr)
        return;
    audio_drain();
    if (device_lost)
        close_kept_device();
    else
        device->stop();
    device = nullptr;
    release_buffers();
}

}  // namespace

void set_wave_out_wait_check(int32_t (*check)()) { wait_check = check; }

int32_t wave_out_lost() { return device_lost ? 1 : 0; }

void wave_out_shutdown()
{
    audio_close();
    close_kept_device();
}

OutputDriver wave_out_driver = {
    .encoding = ENCODING_16BIT, .rate = 16000, .envelope_rate = 1230, .polyphony = 32,
    .handle = -1, .buffer_count = 3,
    .open = audio_open, .close = audio_close, .write = audio_write, .drain = audio_drain,
    .discard = audio_discard, .id = "winaudio", .file_name = nullptr,
};
