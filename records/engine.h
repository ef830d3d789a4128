// Everything a render changes, in one object that a front end creates and passes down:
// the functions below the shell that read or write render state take it first. Two
// engines share nothing that either writes, so each may run on its own thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/audio_device.h"
#include "records/control_interface.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/instrument.h"
#include "records/midi_state.h"
#include "records/output_driver.h"
#include "records/voice.h"

// What one resampling call can produce: a block and the two values interpolation reads past it.
inline constexpr int32_t RESAMPLE_BUFFER_SIZE = 8200;

inline constexpr int32_t BLOCK_FRAMES = 8192;         // frames the playback loop mixes at a time
inline constexpr int32_t REVERB_RING_SIZE = 65536;    // the reverb's delay line, in values

// The reverb's feedback delay line and its taps.
struct ReverbState {
    std::array<int32_t, REVERB_RING_SIZE> delay_line;
    int32_t write_position = 0;
    std::array<int32_t, 8> tap_position{};
    int32_t reverb_channels = 1;
    int32_t reverb_time_in_use = -1;
    double reverb_gain = 0.0;
    int32_t shortest_delay = 1;
};

struct LevelTally;
class PatchCache;
struct PlayOutput;

// The wave-out driver's buffers and device. Every buffer is on the free stack, queued in
// the device, or in write's hands between taking it and queueing it.
struct WaveOutState {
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
};

// The sample data are padded with zeros to a multiple of this: 588 frames of 16-bit stereo.
inline constexpr int32_t WAV_PAD_MULTIPLE = 2352;
// The most padded sample data a WAV file can describe: the RIFF size (data + 36)
// must fit 32 bits, and the data stays a multiple of the padding unit.
inline constexpr int64_t WAV_DATA_LIMIT = 4294966032;

// The WAV file driver's open file.
struct WavState {
    // Sample-data bytes written since the file was opened, header excluded; wider than
    // the file's 32-bit size fields, which the limit keeps from overflowing.
    int64_t wav_bytes_written = 0;
    int64_t wav_data_limit = WAV_DATA_LIMIT;   // tests lower it so as not to write gigabytes
    std::atomic<int32_t> wav_failure{0};       // a WavFailure; reset by open
    // When set, every block written is also added to this tally as it is converted; left
    // to the front end, which resets it per song.
    LevelTally* wav_level_tally = nullptr;
    // The format the open file was created with; later changes to the record wait for the next file.
    int32_t open_encoding = 0;
    std::string wav_file_name;
    char default_file_name[8] = "out.wav";
};

struct EncoderFiles;   // libsndfile's open files and the running hashes (output/encoders.cpp)

// The encoder driver's and the standard-output driver's settings and open output.
struct EncoderState {
    int32_t format = 1;      // an OutputFormat of output/encoders.h: FLAC
    double quality = 0.5;    // libsndfile's compression level, 0..1
    std::string title;       // the next output is tagged with it; WAV files get none
    std::string software;    // the program's name and release, for the tag
    int32_t stream_fd = 1;   // where the standard-output driver writes
    // A StreamFailure: why the open output stopped taking blocks; reset by open.
    std::atomic<int32_t> stream_failure{0};
    // When set, every block either driver converts is added here; left to the front end.
    LevelTally* level_tally = nullptr;
    // Both take the SHA-256 of the samples as a WAV file holds them, and the
    // standard-output driver also that of every byte it writes.
    bool hashing = false;
    uint8_t pcm_digest[32] = {};
    uint8_t file_digest[32] = {};
    int32_t open_encoding = 0;      // the format the open output was created with
    bool stream_started = false;    // the header has gone out (FLAC: the encoder is open)
    bool stream_abandoned = false;  // no song after all: nothing is written
    int64_t stream_bytes = 0;       // sample bytes written to the stream
    EncoderFiles* files = nullptr;  // made with the drivers, freed with the engine
};

// The shaping driver's count of the output (output/shaping_driver.h).
struct ShapingState {
    OutputDriver* target = nullptr;   // the driver that writes; null: no shaping
    int64_t frame_limit = -1;         // frames the output may hold; negative: no limit
    bool trim_silence = false;
    int64_t frames_passed = 0;        // on the output's time line, held silence included
    int64_t held_silence = 0;         // trailing silent frames not written yet
    int32_t silence_shift = 12;       // a mix value below 1 << this converts to silence
    bool cut = false;                 // the output holds all it may
};

struct Engine {
    // The pseudo-random generator: note starts and the patch loader draw from it in
    // the order in which they run.
    uint32_t random_state = 0;

    PatchPath* patch_path_list = nullptr;   // newest first; only ever grows
    char found_path[FOUND_PATH_SIZE] = "";  // the name the last successful open used
    int path_list_error = 0;                // see open_with_path_list

    // Where checked_alloc takes its memory (malloc unless a test makes a call fail), and
    // whether its failure path is running.
    AllocateFunction allocate = std::malloc;
    bool out_of_memory = false;

    ControlInterface* control_interface = nullptr;
    // The two output drivers, then null: the audio device ("winaudio") and one WAV file
    // per song ("waveout"); their operations are filled in by install_output_drivers.
    OutputDriver wave_out_driver{};
    OutputDriver wav_file_driver{};
    OutputDriver* output_drivers[3] = {&wave_out_driver, &wav_file_driver, nullptr};
    WaveOutState wave_out;
    WavState wav;
    // Compressed files ("encoder") and WAV or FLAC to a descriptor ("stdout"): not in the
    // list above, as neither is chosen by the INI file.
    OutputDriver encoder_driver{};
    OutputDriver wav_stream_driver{};
    EncoderState encoder;
    OutputDriver shaping_driver{};   // a copy of the target's record with its own write
    ShapingState shaping;
    // The driver the engine writes to; null until a front end (or the start-up, which
    // takes the first of the driver list) chooses one.
    OutputDriver* current_output = nullptr;
    // Real-time play's driver in front of the wave-out driver (output/play_output.h):
    // made at its first use, freed with the engine.
    PlayOutput* play_output = nullptr;

    // A setup dialog or a settings save may write these from the window thread while a
    // song plays; the engine reads each once where it uses it.
    std::atomic<int32_t> output_level_percent{70};   // 0..800
    std::atomic<double> output_gain{0.7};
    std::atomic<int32_t> voice_count{32};            // 1..128
    std::atomic<int32_t> control_rate{1230};         // envelope updates per second
    std::atomic<int32_t> samples_per_control{16000 / 1230};   // output samples per envelope update
    int32_t drum_channel = 9;
    int32_t ignored_channels = 0;   // bit n: channel n is dropped
    Instrument* default_instrument = nullptr;
    int32_t default_program = 0;    // 0, or -1 once a default instrument is loaded
    std::array<Channel, 16> channels{};
    std::array<Voice, 128> voices{};   // the first voice_count of them in use
    int32_t play_position = 0;      // output samples since the first note
    int32_t song_length = 0;
    MidiEvent* event_list = nullptr;
    MidiEvent* current_event = nullptr;
    int32_t active_voices = 0;
    std::array<int16_t, RESAMPLE_BUFFER_SIZE> resample_buffer;   // a voice's block at the output rate
    std::array<int32_t, 2 * BLOCK_FRAMES> mix_buffer;
    int32_t mix_fill = 0;            // frames computed into the buffer
    int32_t mix_write_pointer = 0;   // index of the next frame's first value
    ReverbState reverb;

    // Settings read by the engine and the patch loader; the reverb's may change while a
    // song plays.
    std::atomic<int32_t> effects{0};          // reverb on when non-zero
    std::atomic<int32_t> reverb_volume{40};   // percent, 0..100
    std::atomic<int32_t> reverb_time{50};     // 0..250
    int32_t fast_attack = 0;       // envelope stages 0 and 1 twice as fast
    int32_t sustain_setting = 0;   // envelope stages 2 to 5 half as fast
    int32_t normalize = 0;         // every sample scaled to full level

    // The bank tables of the patch configuration, indexed by bank number: entry 0
    // always exists (the two banks below), others once the file creates them.
    InstrumentBank melodic_bank_0{};
    InstrumentBank drum_set_0{};
    std::array<InstrumentBank*, 128> melodic_banks{&melodic_bank_0};
    std::array<InstrumentBank*, 128> drum_sets{&drum_set_0};
    char default_instrument_name[DEFAULT_INSTRUMENT_NAME_SIZE] = "";
    PatchConfigFailure patch_config_failure{};   // why the last read_patch_config stopped
    // The slots the last load_needed_instruments left without an instrument.
    FailedSlot failed_slots[FAILED_SLOT_CAPACITY];
    int32_t failed_slot_count = 0;
    // The slots the last event-list build sent to table 0 for want of their bank or drum
    // set; whether table 0 had an instrument for them is known once the song has loaded.
    FallbackSlot fallback_slots[FALLBACK_SLOT_CAPACITY];
    int32_t fallback_slot_count = 0;
    // Prepared patch data kept across loads and shared with other engines; null: every
    // load reads and prepares its file. Freed with the engine when it is the engine's own.
    PatchCache* patch_cache = nullptr;
    bool owns_patch_cache = false;
    PreparationBudget preparation_budget = DEFAULT_PREPARATION_BUDGET;   // fuzzers lower it to stay quick
    int64_t song_frames_prepared = 0;   // since begin_song_preparation

    MidiReaderState reader;
    // The output samples before the first note (or, without a note, to the end) that the
    // last event-list build skipped, at the tempos in force.
    int64_t lead_in = 0;
    // Event times from each tick's exact position through the tempo map, rounded once,
    // instead of each interval between events truncated on its own: times that never
    // drift from the file's, and other bytes than the default's.
    bool exact_timing = false;

    // Set by the shell while a play thread runs; the wave-out driver's notification reads it.
    std::atomic<int32_t> playing{0};
    // Any thread may set it (the public door's stop): the next command poll ends the song
    // as a stop command does. Front ends that stop through their control interface leave it.
    std::atomic<int32_t> stop_request{0};
    void* owner = nullptr;   // the front end's own, for the operations of its driver
};
