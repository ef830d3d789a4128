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

// The device's notice for a buffer that was played or returned by a reset.
void buffer_done(AudioBuffer* buffer)
{
    Engine& engine = *static_cast<Engine*>(buffer->owner);
    if (engine.playing.load() == 0)
        return;
    const std::lock_guard lock(engine.wave_out.buffer_lock);
    const int32_t n = engine.wave_out.free_count.load();
    // A second notice for a free buffer (or one after close) would overrun the stack.
    if (n >= engine.wave_out.open_buffers)
        return;
    engine.wave_out.free_headers[n] = buffer;
    engine.wave_out.free_count.store(n + 1);
}

void release_buffers(Engine& engine)
{
    const std::lock_guard lock(engine.wave_out.buffer_lock);
    if (engine.wave_out.buffer_table != nullptr)
        for (int32_t i = 0; i < engine.wave_out.open_buffers; ++i)
            std::free(engine.wave_out.buffer_table[i].data);
    std::free(engine.wave_out.buffer_table);
    std::free(engine.wave_out.free_headers);
    engine.wave_out.buffer_table = nullptr;
    engine.wave_out.free_headers = nullptr;
    engine.wave_out.free_count.store(0);
    engine.wave_out.open_buffers = 0;
}

bool same_format(const AudioFormat& a, const AudioFormat& b)
{
    return a.rate == b.rate && a.channels == b.channels && a.bits == b.bits;
}

void give_up_device(Engine& engine, const char* why)
{
    engine.wave_out.device_lost = true;
    engine.control_interface->message("Unable to Open Audio Device");
    engine.control_interface->message("audio device lost: %s", why);
}

// Polls until `ready` holds. A stop (a signal, or what the front end's check sees) ends
// the wait at once; a device that is gone, or has taken nothing for the stall limit,
// is given up as lost. The limit counts polls of 1 ms as well as the clock, so that a
// process stopped meanwhile (Ctrl-Z, SIGSTOP) does not find its device stalled.
template <class Ready>
bool wait_for_device(Engine& engine, Ready ready)
{
    const int64_t start = engine.wave_out.device->now_ms();
    int64_t polls = 0;
    while (!ready()) {
        if (engine.wave_out.device->lost() != 0) {
            give_up_device(engine, "the audio system closed it");
            return false;
        }
        if (stop_requested() || (engine.wave_out.wait_check != nullptr && engine.wave_out.wait_check() != 0))
            return false;
        if (++polls > engine.wave_out.stall_limit_ms &&
            engine.wave_out.device->now_ms() - start > engine.wave_out.stall_limit_ms) {
            give_up_device(engine, "it took no sound for several seconds");
            return false;
        }
        engine.wave_out.device->sleep_ms(1);
    }
    return true;
}

void close_kept_device(Engine& engine)
{
    if (engine.wave_out.kept_device != nullptr)
        engine.wave_out.kept_device->close();
    engine.wave_out.kept_device = nullptr;
}

int audio_open(Engine& engine)
{
    // The device is in use, by this driver: leave the open one as it is.
    if (engine.wave_out.device != nullptr) {
        engine.control_interface->message("Unable to Open Audio Device");
        return -1;
    }
    const OutputDriver& d = engine.wave_out_driver;
    // Fewer than one buffer would make write wait forever.
    const int32_t count = std::max(d.buffer_count, 1);
    engine.wave_out.free_headers =
        static_cast<AudioBuffer**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(AudioBuffer*)));
    if (engine.wave_out.free_headers == nullptr)
        return -1;
    engine.wave_out.open_encoding = d.encoding;
    engine.wave_out.buffer_samples = BUFFER_FRAMES * output_channels(engine.wave_out.open_encoding);
    engine.wave_out.buffer_bytes = engine.wave_out.buffer_samples * output_sample_bytes(engine.wave_out.open_encoding);

    engine.wave_out.buffer_table =
        static_cast<AudioBuffer*>(std::calloc(static_cast<size_t>(count), sizeof(AudioBuffer)));
    engine.wave_out.open_buffers = count;
    if (engine.wave_out.buffer_table == nullptr) {
        release_buffers(engine);
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        AudioBuffer& b = engine.wave_out.buffer_table[i];
        b.data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(engine.wave_out.buffer_bytes), 1));
        if (b.data == nullptr) {
            release_buffers(engine);
            return -1;
        }
        b.bytes = engine.wave_out.buffer_bytes;
        b.owner = &engine;
        engine.wave_out.free_headers[i] = &b;
    }
    engine.wave_out.free_count.store(count);

    const AudioDevice* dev = audio_device;
    const AudioFormat format = {.rate = d.rate, .channels = output_channels(engine.wave_out.open_encoding),
                                .bits = 8 * output_sample_bytes(engine.wave_out.open_encoding)};
    engine.wave_out.device_lost = false;
    engine.wave_out.queued_since_reset = false;
    // Twice a buffer's time and then some: a device that plays takes one long before.
    engine.wave_out.stall_limit_ms = 4000 + 2 * int64_t{BUFFER_FRAMES} * 1000 / std::max(d.rate, 1);
    if (engine.wave_out.kept_device != nullptr &&
        (engine.wave_out.kept_device != dev || !same_format(engine.wave_out.kept_format, format) || dev->lost() != 0))
        close_kept_device(engine);
    if (engine.wave_out.kept_device != nullptr && dev->reuse(buffer_done) == 0) {
        engine.wave_out.device = dev;
        return 0;
    }
    engine.wave_out.kept_device = nullptr;

    const int32_t devices = dev->output_count();
    const char* failure = nullptr;
    if (devices < 0) {
        failure = "No audio devices present!";
    } else if (dev->format_supported(format) == 0) {
        failure = "Unsupported format!";
    } else {
        switch (dev->open(format, buffer_done)) {
        case AUDIO_OPENED:
            engine.wave_out.device = dev;
            engine.wave_out.kept_device = dev;
            engine.wave_out.kept_format = format;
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
    release_buffers(engine);
    return -1;
}

int audio_write(Engine& engine, int32_t* samples, int32_t)
{
    if (engine.wave_out.device == nullptr || engine.wave_out.device_lost)
        return -1;
    // SDL goes on taking sound from a device it has lost, so the wait alone misses it.
    if (engine.wave_out.device->lost() != 0) {
        give_up_device(engine, "the audio system closed it");
        return -1;
    }
    // Only this thread takes buffers: once one is seen free it stays free until taken.
    if (!wait_for_device(engine, [&] { return engine.wave_out.free_count.load() != 0; }))
        return -1;
    AudioBuffer* buffer;
    {
        const std::lock_guard lock(engine.wave_out.buffer_lock);
        const int32_t n = engine.wave_out.free_count.load() - 1;
        engine.wave_out.free_count.store(n);
        buffer = engine.wave_out.free_headers[n];
        engine.wave_out.free_headers[n] = nullptr;
    }
    // A whole buffer whatever the frame count: the engine's blocks hold this many frames
    // and it clears them after each write, so the tail of the last one is silence.
    convert_for_encoding(samples, engine.wave_out.buffer_samples, engine.wave_out.open_encoding, nullptr);
    std::memcpy(buffer->data, samples, static_cast<size_t>(engine.wave_out.buffer_bytes));
    engine.wave_out.queued_since_reset = true;
    return engine.wave_out.device->queue(buffer);
}

void audio_drain(Engine& engine)
{
    if (engine.wave_out.device == nullptr || engine.wave_out.device_lost)
        return;
    if (!wait_for_device(engine, [&] { return engine.wave_out.free_count.load() == engine.wave_out.open_buffers; }) ||
        !engine.wave_out.queued_since_reset)
        return;
    // The last buffer handed back has been copied into a period; the next period's
    // start means the backend has taken it.
    const uint32_t seen = engine.wave_out.device->periods();
    if (wait_for_device(engine, [&engine, seen] { return engine.wave_out.device->periods() != seen; }))
        engine.wave_out.queued_since_reset = false;
}

void audio_discard(Engine& engine)
{
    if (engine.wave_out.device == nullptr)
        return;
    engine.wave_out.device->reset();
    engine.wave_out.queued_since_reset = false;
}

void audio_close(Engine& engine)
{
    if (engine.wave_out.device == nullptr)
        return;
    audio_drain(engine);
    if (engine.wave_out.device_lost)
        close_kept_device(engine);
    else
        engine.wave_out.device->stop();
    engine.wave_out.device = nullptr;
    release_buffers(engine);
}

}  // namespace

void set_wave_out_wait_check(Engine& engine, int32_t (*check)()) { engine.wave_out.wait_check = check; }

int32_t wave_out_lost(const Engine& engine) { return engine.wave_out.device_lost ? 1 : 0; }

void wave_out_shutdown(Engine& engine)
{
    audio_close(engine);
    close_kept_device(engine);
}

void install_wave_out_driver(Engine& engine)
{
    engine.wave_out_driver = {
        .encoding = ENCODING_16BIT, .rate = 16000, .envelope_rate = 1230, .polyphony = 32,
        .handle = -1, .buffer_count = 3,
        .open = audio_open, .close = audio_close, .write = audio_write, .drain = audio_drain,
        .discard = audio_discard, .id = "winaudio", .file_name = nullptr,
    };
}
