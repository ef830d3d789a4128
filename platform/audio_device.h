// The audio output device that the real-time driver plays through. It is a record of
// operations so that tests can put a device stepped by hand in its place.
#pragma once
#include <cstdint>

// One buffer of sound, played whole and in the order queued. The owner sets `data`,
// `bytes` and `owner` once; `next` belongs to the device while the buffer is queued.
struct AudioBuffer {
    unsigned char* data;
    int32_t bytes;
    AudioBuffer* next;
    void* owner;   // for the owner's done notice: the device never reads it
};

struct AudioFormat {
    int32_t rate;       // Hz
    int32_t channels;   // 1 or 2
    int32_t bits;       // 8: unsigned; 16: signed little-endian
};

enum AudioOpenResult : int32_t {
    AUDIO_OPENED = 0,
    AUDIO_FORMAT_REFUSED = 1,   // the device would play only another rate, width or channel count
    AUDIO_OPEN_FAILED = 2,
};

// Called once for every queued buffer when it has been played (on the device's own
// thread) or returned by `reset` (on the thread that resets, before `reset` returns).
// It may only take the buffer back: no call into the device.
using AudioDoneNotice = void (*)(AudioBuffer* buffer);

struct AudioDevice {
    // Starts the audio system if it is not running. Returns the number of output devices
    // it lists, or -1 when it cannot start. 0 is not decisive: some backends list no
    // device and still open their default one.
    int32_t (*output_count)();
    // Non-zero when the format is one the device can be asked for at all; whether it
    // plays that format exactly is known only at `open`.
    int32_t (*format_supported)(const AudioFormat& format);
    // Opens the default output device, paused until the first buffer is queued. Fails
    // while one is open.
    AudioOpenResult (*open)(const AudioFormat& format, AudioDoneNotice done);
    // Takes the open device again for a new stream at the format it was opened with:
    // nothing queued and a fresh play log. -1 when none is open.
    int32_t (*reuse)(AudioDoneNotice done);
    int32_t (*queue)(AudioBuffer* buffer);   // 0, or -1 when no device is open
    // Stops at once and returns every queued buffer, the one playing included.
    void (*reset)();
    // The device's periods begun so far: once the count moves on after a buffer was
    // handed back, the backend has taken that buffer's sound.
    uint32_t (*periods)();
    // Non-zero when the audio system says the open device is gone (unplugged, its sound
    // server ended). A device that merely stalls is not told apart here.
    int32_t (*lost)();
    // Drops what is queued without a notice; the device stays open and plays silence
    // (counted in the play log), so that the next stream at the same format needs no
    // new open.
    void (*stop)();
    // Closes the device if one is open and stops the audio system that `output_count`
    // or `open` started. Buffers still queued are dropped without a notice. A device
    // that does not let go within a fraction of a second is left to close on its own.
    void (*close)();
    void (*sleep_ms)(int32_t milliseconds);
    int64_t (*now_ms)();           // a monotonic clock, for the driver's stall limit
    const char* (*last_error)();   // why the last start or open failed, for diagnostics
};

// SDL2 audio: SDL chooses the backend; SDL_AUDIODRIVER overrides it.
extern const AudioDevice sdl_audio_device;
// The device the wave-out driver uses: sdl_audio_device unless a test installs another.
extern const AudioDevice* audio_device;

// A run of silence the SDL device played because nothing was queued (an underrun, a
// pause, the wait after the last buffer). Offsets count bytes of the stream played
// since the device was unpaused.
struct SilenceRun {
    int64_t offset;
    int64_t bytes;
};

inline constexpr int32_t SILENCE_RUNS_KEPT = 4096;

// What the SDL device played since it was last opened or reused; kept after it stops.
struct AudioPlayLog {
    int64_t played_bytes;    // every byte handed to the device after the unpause
    int64_t silence_bytes;   // of those, the ones filled in as silence
    int32_t run_count;       // runs kept in `runs`, at most SILENCE_RUNS_KEPT
    int32_t runs_lost;       // further runs, counted in silence_bytes only
    SilenceRun runs[SILENCE_RUNS_KEPT];
};

// Copies the log; safe while the device plays.
void sdl_audio_play_log(AudioPlayLog* log);
