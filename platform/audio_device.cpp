#include "platform/audio_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sdl_library.h"

namespace {

bool audio_started = false;
const SdlLibrary* sdl = nullptr;   // set by the first start, kept loaded
SDL_AudioDeviceID device = 0;
bool unpaused = false;
AudioDoneNotice done_notice = nullptr;
char error_text[256] = "";

// Guarded by SDL's device lock, under which the callback runs.
AudioBuffer* queue_head = nullptr;
AudioBuffer* queue_tail = nullptr;
int32_t head_offset = 0;   // bytes of the head buffer already played
unsigned char silence_byte = 0;

// Its own lock, so that another thread may read it while the device opens or closes.
std::mutex log_lock;
AudioPlayLog play_log;

constexpr int32_t CLOSE_WAIT_MS = 300;   // how long a close may wait for SDL's thread

// Counted at the start of each callback: once it moves on, the previous callback's
// sound has been handed to the backend.
std::atomic<uint32_t> callbacks{0};

void clear_play_log()
{
    const std::lock_guard lock(log_lock);
    play_log.played_bytes = play_log.silence_bytes = 0;
    play_log.run_count = play_log.runs_lost = 0;
}

void keep_error(const char* what)
{
    std::snprintf(error_text, sizeof error_text, "%s: %s", what, sdl->get_error());
}

void record_silence(int64_t offset, int64_t bytes)
{
    play_log.silence_bytes += bytes;
    if (play_log.run_count > 0) {
        SilenceRun& last = play_log.runs[play_log.run_count - 1];
        if (last.offset + last.bytes == offset) {
            last.bytes += bytes;
            return;
        }
    }
    if (play_log.run_count < SILENCE_RUNS_KEPT)
        play_log.runs[play_log.run_count++] = {offset, bytes};
    else
        ++play_log.runs_lost;
}

// SDL's audio thread: copies queued buffers into the device's period and hands each
// back as soon as all of it has been copied; what no buffer covers is silence.
void fill_period(void*, Uint8* stream, int length)
{
    callbacks.fetch_add(1);
    int done = 0;
    while (done < length && queue_head != nullptr) {
        AudioBuffer* b = queue_head;
        const int n = std::max(0, std::min(length - done, b->bytes - head_offset));
        std::memcpy(stream + done, b->data + head_offset, static_cast<size_t>(n));
        done += n;
        head_offset += n;
        if (head_offset >= b->bytes) {
            queue_head = b->next;
            if (queue_head == nullptr)
                queue_tail = nullptr;
            head_offset = 0;
            b->next = nullptr;
            done_notice(b);
        }
    }
    if (done < length)
        std::memset(stream + done, silence_byte, static_cast<size_t>(length - done));
    const std::lock_guard lock(log_lock);
    if (done < length)
        record_silence(play_log.played_bytes + done, length - done);
    play_log.played_bytes += length;
}

void ignore_sdl_log(void*, int, SDL_LogPriority, const char*) {}

bool start_audio()
{
    if (audio_started)
        return true;
    if (sdl == nullptr) {
        const char* why = "";
        sdl = sdl_library(&why);
        if (sdl == nullptr) {
            std::snprintf(error_text, sizeof error_text, "audio start: %s", why);
            return false;
        }
    }
    // Otherwise SDL installs its own SIGINT and SIGTERM handlers and swallows SIGTERM.
    sdl->set_hint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL's own log lines (the disk driver announces itself as critical) would cut into
    // a terminal's status line; failures reach the user through last_error instead.
    sdl->log_set_output_function(ignore_sdl_log, nullptr);
    if (sdl->init_sub_system(SDL_INIT_AUDIO) != 0) {
        keep_error("audio start");
        return false;
    }
    audio_started = true;
    return true;
}

int32_t sdl_output_count()
{
    if (!start_audio())
        return -1;
    return std::max(sdl->get_num_audio_devices(0), 0);
}

int32_t sdl_format_supported(const AudioFormat& format)
{
    return format.rate > 0 && (format.channels == 1 || format.channels == 2) &&
           (format.bits == 8 || format.bits == 16);
}

// About 50 ms per period: short enough to hand buffers back in time, long enough not
// to wake the audio thread needlessly.
Uint16 period_frames(int32_t rate)
{
    int32_t frames = 256;
    while (frames < 4096 && frames * 2 <= rate / 20)
        frames *= 2;
    return static_cast<Uint16>(frames);
}

AudioOpenResult sdl_open(const AudioFormat& format, AudioDoneNotice done)
{
    if (device != 0 || !sdl_format_supported(format) || !start_audio())
        return AUDIO_OPEN_FAILED;
    queue_head = queue_tail = nullptr;
    head_offset = 0;
    unpaused = false;
    done_notice = done;
    clear_play_log();

    SDL_AudioSpec wanted{};
    wanted.freq = format.rate;
    wanted.format = format.bits == 16 ? AUDIO_S16LSB : AUDIO_U8;
    wanted.channels = static_cast<Uint8>(format.channels);
    wanted.samples = period_frames(format.rate);
    wanted.callback = fill_period;
    SDL_AudioSpec obtained{};
    // Any change allowed, so that the obtained format tells whether the device takes
    // ours as it is: SDL has no format query of its own.
    const SDL_AudioDeviceID id = sdl->open_audio_device(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_ANY_CHANGE);
    if (id == 0) {
        keep_error("audio open");
        return AUDIO_OPEN_FAILED;
    }
    if (obtained.freq != wanted.freq || obtained.format != wanted.format || obtained.channels != wanted.channels) {
        std::snprintf(error_text, sizeof error_text, "audio open: the device offers %d Hz, %d channels, format 0x%x",
                      obtained.freq, obtained.channels, obtained.format);
        sdl->close_audio_device(id);
        return AUDIO_FORMAT_REFUSED;
    }
    silence_byte = obtained.silence;
    device = id;
    return AUDIO_OPENED;
}

int32_t sdl_reuse(AudioDoneNotice done)
{
    if (device == 0)
        return -1;
    sdl->lock_audio_device(device);
    queue_head = queue_tail = nullptr;
    head_offset = 0;
    done_notice = done;
    sdl->unlock_audio_device(device);
    clear_play_log();
    return 0;
}

int32_t sdl_queue(AudioBuffer* buffer)
{
    if (device == 0)
        return -1;
    buffer->next = nullptr;
    sdl->lock_audio_device(device);
    if (queue_tail != nullptr)
        queue_tail->next = buffer;
    else
        queue_head = buffer;
    queue_tail = buffer;
    sdl->unlock_audio_device(device);
    if (!unpaused) {
        unpaused = true;
        sdl->pause_audio_device(device, 0);
    }
    return 0;
}

void sdl_reset()
{
    if (device == 0)
        return;
    sdl->lock_audio_device(device);
    AudioBuffer* list = queue_head;
    queue_head = queue_tail = nullptr;
    head_offset = 0;
    sdl->unlock_audio_device(device);
    while (list != nullptr) {
        AudioBuffer* next = list->next;
        list->next = nullptr;
        done_notice(list);
        list = next;
    }
}

uint32_t sdl_periods() { return callbacks.load(); }

int32_t sdl_lost() { return device != 0 && sdl->get_audio_device_status(device) == SDL_AUDIO_STOPPED ? 1 : 0; }

// The device is not paused: SDL would play silence of its own then, which the log
// would not see. The queue takes the device lock, which SDL's thread holds only while
// it runs the callback, so this never waits for a stalled sound server.
void sdl_stop()
{
    if (device == 0)
        return;
    sdl->lock_audio_device(device);
    queue_head = queue_tail = nullptr;
    head_offset = 0;
    sdl->unlock_audio_device(device);
}

// Closing joins SDL's audio thread, which a stalled sound server can hold for good: the
// close runs on a thread of its own, and one that has not ended soon is left to end
// by itself. SDL pauses the device first, so the callback does not run again.
bool close_within_limit(SDL_AudioDeviceID id)
{
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread closer([id, finished] {
            sdl->close_audio_device(id);
            finished->store(true);
        });
        for (int32_t waited = 0; waited < CLOSE_WAIT_MS && !finished->load(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (finished->load()) {
            closer.join();
            return true;
        }
        closer.detach();
    } catch (const std::system_error&) {
        // No thread for the close: the device stays open until the process ends.
    }
    return false;
}

void sdl_close()
{
    bool let_go = true;
    if (device != 0) {
        sdl_stop();
        let_go = close_within_limit(device);
        device = 0;
    }
    queue_head = queue_tail = nullptr;
    head_offset = 0;
    done_notice = nullptr;
    // Stopping the audio system would wait for a device left behind; it stays up then.
    if (audio_started && let_go) {
        sdl->quit_sub_system(SDL_INIT_AUDIO);
        audio_started = false;
    }
}

void sdl_sleep_ms(int32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

int64_t sdl_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* sdl_last_error() { return error_text; }

}  // namespace

const AudioDevice sdl_audio_device = {
    .output_count = sdl_output_count, .format_supported = sdl_format_supported, .open = sdl_open,
    .reuse = sdl_reuse, .queue = sdl_queue, .reset = sdl_reset, .periods = sdl_periods, .lost = sdl_lost,
    .stop = sdl_stop, .close = sdl_close, .sleep_ms = sdl_sleep_ms, .now_ms = sdl_now_ms,
    .last_error = sdl_last_error,
};

const AudioDevice* audio_device = &sdl_audio_device;

void sdl_audio_play_log(AudioPlayLog* log)
{
    const std::lock_guard lock(log_lock);
    log->played_bytes = play_log.played_bytes;
    log->silence_bytes = play_log.silence_bytes;
    log->run_count = play_log.run_count;
    log->runs_lost = play_log.runs_lost;
    std::copy_n(play_log.runs, play_log.run_count, log->runs);
}
