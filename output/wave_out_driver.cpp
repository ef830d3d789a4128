#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "output/drivers.h"
#include "platform/audio_device.h"
#include "records/control_interface.h"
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

// The device's notice for a buffer that was played or returned by a reset.
void buffer_done(AudioBuffer* buffer)
{
    if (playing.load() == 0)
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

int audio_open()
{
    // The device is in use, by this driver: leave the open one as it is.
    if (device != nullptr) {
        control_interface->message("Unable to Open Audio Device");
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
    const int32_t devices = dev->output_count();
    const AudioFormat format = {.rate = d.rate, .channels = output_channels(open_encoding),
                                .bits = 8 * output_sample_bytes(open_encoding)};
    const char* failure = nullptr;
    if (devices < 0) {
        failure = "No audio devices present!";
    } else if (dev->format_supported(format) == 0) {
        failure = "Unsupported format!";
    } else {
        switch (dev->open(format, buffer_done)) {
        case AUDIO_OPENED:
            device = dev;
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
    control_interface->message("%s", failure);
    dev->close();
    release_buffers();
    return -1;
}

int audio_write(int32_t* samples, int32_t)
{
    if (device == nullptr)
        return -1;
    // Only this thread takes buffers: once one is seen free it stays free until taken.
    while (free_count.load() == 0)
        device->sleep_ms(1);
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
    return device->queue(buffer);
}

void audio_drain()
{
    if (device == nullptr)
        return;
    while (free_count.load() != open_buffers)
        device->sleep_ms(1);
    device->drain();
}

void audio_discard()
{
    if (device == nullptr)
        return;
    device->reset();
}

void audio_close()
{
    if (device == nullptr)
        return;
    audio_drain();
    device->close();
    device = nullptr;
    release_buffers();
}

}  // namespace

OutputDriver wave_out_driver = {
    .encoding = ENCODING_16BIT, .rate = 16000, .envelope_rate = 1230, .polyphony = 32,
    .handle = -1, .buffer_count = 3,
    .open = audio_open, .close = audio_close, .write = audio_write, .drain = audio_drain,
    .discard = audio_discard, .id = "winaudio", .file_name = nullptr,
};
