#include "orvastel/orvastel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "api/renderer_internals.h"
#include "engine/render.h"
#include "instruments/instrument_banks.h"
#include "instruments/patch_cache.h"
#include "instruments/patch_config.h"
#include "midi/event_builder.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/encoders.h"
#include "output/engine_setup.h"
#include "output/partial_file.h"
#include "output/shaping_driver.h"
#include "output/wav_driver.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"

namespace orvastel {

struct SharedPatches {
    PatchCache cache;
};

std::shared_ptr<SharedPatches> make_shared_patches(int64_t byte_limit, int32_t settle_ms)
{
    return std::shared_ptr<SharedPatches>(new SharedPatches{PatchCache(byte_limit, int64_t{settle_ms} * 1000000)});
}

struct Renderer::State {
    // Declared first so that it outlives the engine's instruments, which hold its data.
    std::shared_ptr<SharedPatches> patches;
    EngineHandle engine;
    uint32_t seed = 0;
    bool midi_time = false;
    std::string default_instrument;
    ControlInterface control{};
    OutputDriver sink_driver{};
    BlockSink sink = nullptr;
    void* context = nullptr;
    MessageSink message_sink = nullptr;
    void* message_context = nullptr;
    StopCheck stop_check = nullptr;
    void* stop_context = nullptr;
    ProgressSink progress = nullptr;
    void* progress_context = nullptr;

    // Of the render in progress.
    LevelTally levels{};
    int64_t lead_in = -1;        // once the song was read
    int32_t total_samples = 0;   // the song's length, once it was read
    bool writing = false;        // into a driver whose failures end the song
    bool stopped = false;        // the stop check ended it
    bool listing = false;        // the song is read and its patches loaded, no more
    bool listed_ready = false;   // the song being listed is read and its patches are loaded
    bool trial = false;          // rendered again only to measure it: no lines, no lead-in, no progress
    std::string last_line;       // the last diagnostic line, for a write that failed
    PlayControl* play = nullptr; // a Player's commands and time report (api/player.cpp)
};

namespace {

// The Renderer rendering (or reading its configuration) on this thread: the control
// interface's operations and the message hooks have no context of their own.
thread_local Renderer::State* renderer_on_this_thread = nullptr;

struct OnThisThread {
    explicit OnThisThread(Renderer::State& state) : previous(renderer_on_this_thread) { renderer_on_this_thread = &state; }
    ~OnThisThread() { renderer_on_this_thread = previous; }
    Renderer::State* previous;
};

void deliver_line(Renderer::State& s, const char* text)
{
    if (s.trial)
        return;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    s.last_line = line;
    if (s.message_sink != nullptr)
        s.message_sink(s.message_context, line.c_str());
}

int quiet_open(int, int) { return 0; }
// The engine closes its control only when it gives up (out of memory), just before it
// ends the process: a Player's front end puts its terminal back then.
int api_close()
{
    if (renderer_on_this_thread != nullptr && renderer_on_this_thread->play != nullptr)
        renderer_on_this_thread->play->closing();
    return 0;
}
void quiet_nothing() {}
int quiet_name(const char*) { return 0; }
void quiet_reserved(int) {}

// Why the driver that writes takes no more blocks: 0, or the status it gives the render.
int32_t output_failure(const Engine& engine)
{
    const OutputDriver* writer = writing_driver(engine);
    if (writer == &engine.wav_file_driver) {
        const int32_t failure = engine.wav.wav_failure;
        return failure == WAV_WRITE_FAILED ? STATUS_OUTPUT_FAILED : failure == WAV_TOO_LONG ? STATUS_TOO_LONG : 0;
    }
    if (writer == &engine.encoder_driver || writer == &engine.wav_stream_driver) {
        const int32_t failure = engine.encoder.stream_failure;
        return failure == STREAM_WRITE_FAILED ? STATUS_OUTPUT_FAILED : failure == STREAM_CLOSED ? STATUS_OUTPUT_CLOSED : 0;
    }
    return 0;
}

// An output that takes no more blocks (failed, or holding all it may) ends its song as a
// stop does; so do a listed song once its patches are loaded and the front end's check.
int api_read_command(int32_t* argument)
{
    Renderer::State* s = renderer_on_this_thread;
    if (s == nullptr)
        return CC_NONE;
    if (s->play != nullptr)
        return s->play->read_command(argument);
    if (s->writing && output_failure(*s->engine) != 0)
        return CC_STOP;
    if (s->engine->shaping.cut || s->listed_ready)
        return CC_STOP;
    if (s->stop_check != nullptr && s->stop_check(s->stop_context)) {
        s->stopped = true;
        return CC_STOP;
    }
    return CC_NONE;
}

// The file's time 0 comes before the engine's first sample by the lead-in it skipped:
// that much silence, converted and written as the song's own blocks are.
void write_lead_in(Renderer::State& s, int64_t frames)
{
    const auto writing = [](void* context) {
        return static_cast<Engine*>(context)->stop_request.load() == 0 && api_read_command(nullptr) == CC_NONE;
    };
    (void)write_silence(*s.engine, *s.engine->current_output, frames, writing, s.engine.get());
}

// Called once the song has been read, before any of its samples.
void api_total_time(int32_t samples)
{
    Renderer::State* s = renderer_on_this_thread;
    if (s == nullptr)
        return;
    s->total_samples = samples;
    s->lead_in = skipped_lead_in(*s->engine);
    if (s->play != nullptr) {
        s->play->total_time(samples);
        return;
    }
    if (s->listing) {
        s->listed_ready = true;   // the patches load next; the first poll after them ends it
        return;
    }
    if (s->trial)
        return;
    if (s->midi_time)
        write_lead_in(*s, s->lead_in);
    if (s->progress != nullptr && samples > 0)
        s->progress(s->progress_context, 0, samples);
}

// Called after every block.
void api_current_time(int32_t samples)
{
    Renderer::State* s = renderer_on_this_thread;
    if (s != nullptr && s->progress != nullptr && !s->trial && !s->listing)
        s->progress(s->progress_context, samples, s->total_samples);
}

int api_message(const char* format, ...)
{
    char line[MESSAGE_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (renderer_on_this_thread != nullptr)
        deliver_line(*renderer_on_this_thread, line);
    return 0;
}

const ControlInterface api_operations = {
    .open = quiet_open, .reserved_word = 0, .close = api_close, .read_command = api_read_command,
    .reserved_op_a = quiet_nothing, .show_file_name = quiet_name, .show_total_time = api_total_time,
    .show_current_time = api_current_time, .reserved_op_b = quiet_reserved, .message = api_message, .opened = 0,
};

// The platform's hooks: the engine's lines to the Renderer on this thread; the rest as
// the platform would show them without hooks.
void route_line(const char* line)
{
    if (renderer_on_this_thread != nullptr)
        deliver_line(*renderer_on_this_thread, line);
    else
        std::fprintf(stderr, "%s%s", line, std::strchr(line, '\n') != nullptr ? "" : "\n");
}

// The MIDI reader's own boxes (no owner) are left out: the report gives the reason in
// full. A Player's lines tell them, as the renderer's player always has.
void route_box(MessageBoxOwner owner, const char* caption, const char* text)
{
    if (renderer_on_this_thread != nullptr) {
        if (owner != BOX_OWNER_NONE || renderer_on_this_thread->play != nullptr)
            deliver_line(*renderer_on_this_thread, text);
    } else {
        std::fprintf(stderr, "%s: %s\n", caption, text);
    }
}

void route_status(const char*) {}

int sink_open(Engine&) { return 0; }
void sink_nothing(Engine&) {}

// Converts the block in place to the output format and hands it on; a sink that says
// no stops the render at the next command poll.
int sink_write(Engine& engine, int32_t* samples, int32_t frames)
{
    Renderer::State& s = *static_cast<Renderer::State*>(engine.owner);
    const int32_t encoding = engine.current_output->encoding;
    const int32_t count = frames * output_channels(encoding);
    convert_for_encoding(samples, count, encoding, &s.levels);
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(output_sample_bytes(encoding));
    if (bytes != 0 && !s.sink(s.context, reinterpret_cast<const unsigned char*>(samples), bytes)) {
        engine.stop_request = 1;
        return -1;
    }
    return 0;
}

const char* out_of_range(const Settings& s)
{
    if (s.play_rate < 4000 || s.play_rate > 192000)
        return "PlayRate: 4000..192000";
    if (s.envelope_rate < 1 || s.envelope_rate > s.play_rate)
        return "EnvelopeRate: 1..PlayRate";
    if (s.polyphony < 1 || s.polyphony > 128)
        return "Polyphony: 1..128";
    if (s.volume < 0 || s.volume > 800)
        return "Volume: 0..800";
    if (s.reverb_time < 0 || s.reverb_time > 250)
        return "ReverbTime: 0..250";
    if (s.reverb_vol < 0 || s.reverb_vol > 100)
        return "ReverbVol: 0..100";
    if (s.midi_mode < MIDI_MODE_BASIC || s.midi_mode > MIDI_MODE_GENERAL)
        return "midi_mode: basic, extended or general";
    if (s.default_instrument.size() >= static_cast<size_t>(DEFAULT_INSTRUMENT_NAME_SIZE))
        return "DefaultInst: longer than the engine keeps";
    return nullptr;
}


int32_t status_of(const MidiFailure& failure)
{
    switch (failure.kind) {
    case MIDI_FAILURE_NOT_FOUND: return STATUS_NOT_FOUND;
    case MIDI_FAILURE_SYSTEM: return failure.error == EISDIR ? STATUS_IS_DIRECTORY : STATUS_UNREADABLE;
    case MIDI_FAILURE_DAMAGED: return STATUS_DAMAGED_MIDI;
    case MIDI_FAILURE_TOO_LONG: return STATUS_MIDI_TOO_LONG;
    default: return STATUS_NOT_MIDI;
    }
}

// Why the file cannot be read, before it is read: a name longer than the path search
// takes whole, a FIFO or device (an open would wait on it), or one that does not open.
bool refuse_source(Engine& engine, const std::string& source, RenderReport& report)
{
    switch (check_song_source(engine, source)) {
    case SOURCE_OPENS: return false;
    case SOURCE_NAME_TOO_LONG:
        report.status = STATUS_UNREADABLE;
        report.reason = std::strerror(ENAMETOOLONG);
        return true;
    case SOURCE_NOT_REGULAR:
        report.status = STATUS_NOT_REGULAR;
        report.reason = status_text(STATUS_NOT_REGULAR);
        return true;
    case SOURCE_NOT_OPENED: break;
    }
    report.status = status_of(midi_read_failure(engine));
    report.reason = midi_failure_text(midi_read_failure(engine));
    return true;
}

// One song from a file (`path`) or from memory (`bytes`) into the current output.
struct Song {
    const std::string* path;
    std::span<const uint8_t> bytes;
};

// The command that ended the song (CC_ERROR when it was not read).
int run(Renderer::State& s, const Song& song, RenderReport& report)
{
    Engine& engine = *s.engine;
    const OnThisThread here(s);
    const OutputDriver& driver = *engine.current_output;
    report = RenderReport{};
    report.rate = driver.rate;
    report.channels = output_channels(driver.encoding);
    report.bits = 8 * output_sample_bytes(driver.encoding);
    report.volume = engine.output_level_percent;
    s.levels = LevelTally{};
    s.lead_in = -1;
    s.total_samples = 0;
    s.stopped = false;
    s.listed_ready = false;
    s.last_line.clear();
    begin_song(engine, s.seed);

    int result = CC_ERROR;
    if (song.path != nullptr) {
        const std::string source = absolute_source(*song.path);
        if (!refuse_source(engine, source, report))
            result = ::render_file(engine, source.c_str());
    } else {
        result = render_midi_bytes(engine, song.bytes, "-");
    }
    // An output cut at its length is whole up to there; silence held back is left out.
    if (result == CC_STOP && engine.shaping.cut && engine.stop_request == 0 && !s.stopped &&
        output_failure(engine) == 0) {
        report.cut = true;
        result = CC_END_OF_SONG;
    }
    engine.stop_request = 0;
    report.missing.clear();
    for (int32_t i = 0; i < engine.failed_slot_count; ++i) {
        const FailedSlot& f = engine.failed_slots[i];
        report.missing.push_back({.drum = f.drum, .named = f.named, .fallback_loaded = f.fallback_loaded,
                                  .table = f.table, .slot = f.slot});
    }
    report.fallbacks.clear();
    for (int32_t i = 0; i < engine.fallback_slot_count; ++i) {
        const FallbackSlot& f = engine.fallback_slots[i];
        report.fallbacks.push_back({.drum = f.drum, .named = false, .fallback_loaded = f.fallback_loaded,
                                    .table = f.table, .slot = f.slot});
    }
    report.frames = s.levels.samples / report.channels;
    report.clipped = s.levels.clipped;
    report.peak_magnitude = s.levels.peak_magnitude;
    report.sum_squares = s.levels.sum_squares;
    report.has_lead_in = s.lead_in >= 0;
    report.lead_in_samples = std::max<int64_t>(s.lead_in, 0);
    report.lead_in_written = report.has_lead_in && s.midi_time;
    if (result == CC_ERROR) {
        if (report.reason.empty()) {   // read, and refused: the reader says why
            report.status = status_of(midi_read_failure(engine));
            report.reason = midi_failure_text(midi_read_failure(engine));
        }
        report.result = RENDER_FAILED;
        return result;
    }
    report.song_samples = engine.song_length;
    if (s.listing) {
        report.result = s.listed_ready ? RENDER_FINISHED : RENDER_STOPPED;
        report.status = s.listed_ready ? STATUS_LISTED : STATUS_STOPPED;
        report.song_samples = s.total_samples;
        report.frames = 0;
        return result;
    }
    report.result = result == CC_END_OF_SONG ? RENDER_FINISHED : RENDER_STOPPED;
    report.status = result == CC_END_OF_SONG ? STATUS_RENDERED : STATUS_STOPPED;
    return result;
}

RenderResult into_sink(Renderer::State& s, const Song& song, BlockSink sink, void* context, RenderReport& report)
{
    s.sink = sink;
    s.context = context;
    s.writing = false;
    choose_writer(*s.engine, s.sink_driver, -1, false);
    run(s, song, report);
    return report.result;
}

bool accept_all(void*, const unsigned char*, size_t) { return true; }

RenderResult list_song(Renderer::State& s, const Song& song, RenderReport& report)
{
    s.listing = true;
    into_sink(s, song, accept_all, nullptr, report);
    s.listing = false;
    return report.result;
}

// The .part file's lock, held from its claim until it is renamed or removed.
struct PartialLock {
    int fd = -1;
    ~PartialLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Takes `partial` as the renderer does; false, with the report's reason, when another run
// holds it or it cannot be created.
bool claim(const std::string& partial, PartialLock& lock, RenderReport& report)
{
    int error = 0;
    switch (claim_partial(partial, lock.fd, error)) {
    case PARTIAL_CLAIMED: return true;
    case PARTIAL_BUSY:
        report.status = STATUS_BEING_WRITTEN;
        report.reason = status_text(STATUS_BEING_WRITTEN);
        return false;
    case PARTIAL_FAILED: break;
    }
    report.status = STATUS_OUTPUT_FAILED;
    report.reason = partial + ": " + std::strerror(error);
    return false;
}

// The program the compressed formats' tags name, as orvastel-render's do.
constexpr const char* SOFTWARE_TAG = "orvastel-render " ORVASTEL_RELEASE;

// The hashes of what was written: a stream's from its driver, a file's read back (a
// compressed one's samples from the driver that converted them).
void take_hashes(Engine& engine, bool stream, int32_t format, const std::string& written, RenderReport& report)
{
    if (stream) {
        stream_file_digest(engine, report.sha256);
        stream_pcm_digest(engine, report.pcm_sha256);
        report.has_hash = report.has_pcm_hash = true;
    } else if (format == FORMAT_WAV) {
        const int64_t frame_bytes = int64_t{report.channels} * (report.bits / 8);
        report.has_hash = report.has_pcm_hash = hash_file(written, report.sha256, &report.pcm_sha256, WAV_HEADER_BYTES,
                                                          WAV_HEADER_BYTES + report.frames * frame_bytes);
    } else {
        report.has_hash = hash_file(written, report.sha256);
        stream_pcm_digest(engine, report.pcm_sha256);
        report.has_pcm_hash = true;
    }
}

// Into a file (`output`, written as its .part file and renamed once whole) or, when
// `stream`, into the descriptor `fd`.
RenderResult into_output(Renderer::State& s, const Song& song, const std::string& output, bool stream, int fd,
                         const OutputOptions& options, RenderReport& report)
{
    Engine& engine = *s.engine;
    report = RenderReport{};
    report.result = RENDER_FAILED;
    const int32_t format = options.format;
    if (!format_info(format) || (stream && format != FORMAT_WAV && format != FORMAT_FLAC)) {
        report.status = STATUS_OUTPUT_FAILED;
        report.reason = std::string("format ") + std::to_string(format) + (stream ? ": a stream takes WAV or FLAC" : ": no such format");
        return report.result;
    }
    OutputDriver& driver = stream ? engine.wav_stream_driver
                           : format == FORMAT_WAV ? engine.wav_file_driver : engine.encoder_driver;
    // The driver takes this Renderer's format.
    driver.encoding = s.sink_driver.encoding;
    driver.rate = s.sink_driver.rate;
    driver.envelope_rate = s.sink_driver.envelope_rate;
    driver.polyphony = s.sink_driver.polyphony;
    set_encoder_format(engine, format,
                       options.quality >= 0 ? options.quality : ::format_info(format).default_quality);
    set_output_title(engine, options.title);
    engine.encoder.software = SOFTWARE_TAG;
    engine.encoder.stream_fd = stream ? fd : -1;
    set_stream_hashing(engine, options.hashes);

    std::string partial = stream ? "standard output" : partial_name(output);
    PartialLock lock;
    if (!stream && !claim(partial, lock, report))
        return report.result;
    const int64_t frame_limit =
        options.max_seconds >= 0 ? static_cast<int64_t>(options.max_seconds * s.sink_driver.rate) : -1;
    choose_writer(engine, driver, frame_limit, options.trim_silence);
    driver.file_name = partial.data();
    s.writing = true;
    engine.wav.wav_level_tally = &s.levels;
    engine.encoder.level_tally = &s.levels;
    s.levels = LevelTally{};
    s.last_line.clear();
    int opened;
    {
        const OnThisThread here(s);
        opened = driver.open(engine);
    }
    if (opened != 0) {
        report.status = STATUS_OUTPUT_FAILED;
        report.reason = s.last_line;
    } else {
        run(s, song, report);
        end_shaping(engine, driver);
        if (report.result == RENDER_FAILED && stream)
            wav_stream_abandon(engine);   // no header for what was no song
        const OnThisThread here(s);
        driver.close(engine);
    }
    const int32_t failure = opened != 0 ? 0 : output_failure(engine);
    end_shaping(engine, s.sink_driver);
    engine.wav.wav_level_tally = nullptr;
    engine.encoder.level_tally = nullptr;
    s.writing = false;
    driver.file_name = engine.wav.default_file_name;
    if (opened != 0) {
        if (!stream)
            ::unlink(partial.c_str());
        return report.result;
    }
    if (report.result == RENDER_FAILED) {
        if (!stream)
            ::unlink(partial.c_str());   // no song: no output, and an earlier one stays
    } else if (failure == STATUS_OUTPUT_FAILED) {
        if (!stream)
            ::unlink(partial.c_str());   // gives the space back
        report.result = RENDER_FAILED;
        report.status = STATUS_OUTPUT_FAILED;
        report.reason = s.last_line;
    } else if (failure == STATUS_OUTPUT_CLOSED) {
        report.result = RENDER_FAILED;
        report.status = STATUS_OUTPUT_CLOSED;
        report.reason = status_text(STATUS_OUTPUT_CLOSED);
    } else if (failure == STATUS_TOO_LONG) {
        report.result = RENDER_FAILED;
        report.status = STATUS_TOO_LONG;   // a valid file up to the limit, left as .part
        report.reason = status_text(STATUS_TOO_LONG);
        report.written_file = partial;
    } else if (report.result == RENDER_STOPPED) {
        // Never put in place: a rerun renders it again.
        if (options.hashes)
            take_hashes(engine, stream, format, partial, report);
        report.written_file = stream ? "" : partial;
    } else if (stream) {
        if (options.hashes)
            take_hashes(engine, stream, format, partial, report);
    } else {
        // Hashed before the rename: once in place, a later run may replace the file.
        if (options.hashes)
            take_hashes(engine, stream, format, partial, report);
        if (::rename(partial.c_str(), output.c_str()) != 0) {
            report.result = RENDER_FAILED;
            report.status = STATUS_OUTPUT_FAILED;
            report.reason = output + ": " + std::strerror(errno);
            report.has_hash = report.has_pcm_hash = false;
            ::unlink(partial.c_str());
        } else {
            report.written_file = output;
        }
    }
    return report.result;
}

// The volume that scales the peak down to full scale (0 when none clipped). Voice
// amplitudes saturate at loud settings, so this is an upper bound to try, not a promise.
int32_t volume_avoiding_clipping(const RenderReport& report)
{
    if (report.clipped == 0 || report.peak_magnitude == 0)
        return 0;
    return static_cast<int32_t>(static_cast<int64_t>(report.volume) * (report.full_scale() - 1) / report.peak_magnitude);
}

// Renders the song again into nothing, from the same starting state, at most twice: at
// the volume that scales the loud render's peak to full scale, then, if that still
// clipped, a little under the same guess from the trial, which lands close once the first
// guess has taken most voices out of saturation (saturated voice amplitudes make the peak
// fall more slowly than the volume). A guess is promised only once a trial has shown it
// clean; after two trials that clipped, the next guess is given as one to try. A stop
// cuts it short (-1): a trial that was stopped proves nothing. The trials are shaped as
// the output was, so that they measure what it holds.
void advise_volume(Renderer::State& s, const Song& song, const OutputOptions& options, RenderReport& loud)
{
    if (loud.clipped == 0)
        return;
    Engine& engine = *s.engine;
    const auto start = std::chrono::steady_clock::now();
    const int32_t saved_volume = engine.output_level_percent;
    const int64_t frame_limit =
        options.max_seconds >= 0 ? static_cast<int64_t>(options.max_seconds * s.sink_driver.rate) : -1;
    s.sink = accept_all;
    s.context = nullptr;
    s.trial = true;

    int32_t volume = std::min(volume_avoiding_clipping(loud), loud.volume - 1);
    bool tried = false;
    bool stopped = false;
    for (int trial_count = 0; trial_count < 2 && volume > 0 && !tried; ++trial_count) {
        engine.output_level_percent = volume;
        choose_writer(engine, s.sink_driver, frame_limit, options.trim_silence);
        RenderReport trial;
        run(s, song, trial);
        end_shaping(engine, s.sink_driver);
        if (trial.result != RENDER_FINISHED) {
            stopped = true;
            break;
        }
        tried = trial.clipped == 0;
        if (tried)
            break;
        volume = std::min(volume_avoiding_clipping(trial) * 98 / 100, volume - 1);
    }

    s.trial = false;
    engine.output_level_percent = saved_volume;
    loud.quiet_volume = stopped ? -1 : std::max(volume, 0);
    loud.quiet_volume_tried = !stopped && (tried || volume <= 0);   // silence cannot clip
    loud.advice_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RenderResult with_error(RenderResult result, const RenderReport& report, const char* shown, std::string& error)
{
    if (result == RENDER_FAILED)
        error = std::string(shown) + ": " + report.reason;
    return result;
}

}  // namespace

int32_t envelope_rate_for_entry(int32_t rate, int32_t entered)
{
    const int32_t x = std::clamp(entered, 1000, 8820);
    const int32_t d = std::max((10 * rate / x + 5) / 10, 1);
    return rate / d;
}

const char* status_text(int32_t status)
{
    switch (status) {
    case STATUS_RENDERED: return "rendered";
    case STATUS_STOPPED: return "stopped";
    case STATUS_NOT_FOUND: return "not found";
    case STATUS_NOT_MIDI: return "not a MIDI file";
    case STATUS_OUTPUT_FAILED: return "output failed";
    case STATUS_TOO_LONG: return "too long for a WAV file";
    case STATUS_DAMAGED_MIDI: return "damaged MIDI file";
    case STATUS_MIDI_TOO_LONG: return "MIDI file too long";
    case STATUS_UNREADABLE: return "cannot be read";
    case STATUS_IS_DIRECTORY: return "is a directory";
    case STATUS_OUTPUT_CLOSED: return "output closed";
    case STATUS_BEING_WRITTEN: return "being written by another run";
    case STATUS_NOT_REGULAR: return "not a regular file";
    case STATUS_LISTED: return "listed";
    }
    return "unknown";
}

std::optional<FormatInfo> format_info(int32_t format)
{
    if (format < 0 || format >= FORMAT_COUNT)
        return std::nullopt;
    const ::FormatInfo& info = ::format_info(format);
    return FormatInfo{.name = info.name, .extension = info.extension, .default_quality = info.default_quality,
                      .repeatable = info.repeatable};
}

int32_t format_by_name(const std::string& name) { return ::format_by_name(name); }

int32_t rate_without_choice(int32_t format, int32_t rate, int32_t channels, double quality)
{
    return ::rate_without_choice(format, rate, channels, quality);
}

bool format_writable(int32_t format, int32_t rate, int32_t channels, double quality)
{
    return format_info(format) && ::format_writable(format, rate, channels, quality);
}

std::vector<int32_t> writable_rates(int32_t format, int32_t channels, double quality)
{
    return format_info(format) ? ::writable_rates(format, channels, quality) : std::vector<int32_t>{};
}

const char* encoder_library_missing() { return ::encoder_library_missing(); }

const char* missing_reason(const MissingInstrument& missing)
{
    return missing.named ? "patch did not load" : "not in the patch set";
}

const char* fallback_reason(const MissingInstrument& fallback)
{
    return fallback.drum ? "no such drum set" : "no such bank";
}

const char* played_instead(const MissingInstrument& missing)
{
    if (!missing.fallback_loaded)
        return "silence";
    return missing.drum ? "drum set 0" : "bank 0";
}

double RenderReport::song_seconds() const
{
    const int64_t song = song_samples + (lead_in_written ? lead_in_samples : 0);
    return rate > 0 ? static_cast<double>(song) / rate : 0.0;
}

double RenderReport::lead_in_seconds() const
{
    return has_lead_in && rate > 0 ? static_cast<double>(lead_in_samples) / rate : std::numeric_limits<double>::quiet_NaN();
}

double RenderReport::peak_dbfs() const
{
    const double peak = static_cast<double>(std::min<int64_t>(peak_magnitude, full_scale()));
    return 20.0 * std::log10(peak / full_scale());
}

double RenderReport::rms_dbfs() const
{
    const int64_t samples = frames * channels;
    if (samples == 0)
        return -INFINITY;
    const double rms = std::sqrt(static_cast<double>(sum_squares) / static_cast<double>(samples));
    return 20.0 * std::log10(rms / full_scale());
}

void route_messages_to_renderers()
{
    set_message_line_hook(route_line);
    set_message_box_hook(route_box);
    set_status_text_hook(route_status);
}

Renderer::Renderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Renderer::~Renderer() = default;

std::unique_ptr<Renderer> Renderer::create(const Settings& settings, std::string& error,
                                           std::shared_ptr<SharedPatches> patches)
{
    if (const char* range = out_of_range(settings)) {
        error = range;
        return nullptr;
    }
    auto state = std::make_unique<State>();
    // Each Renderer keeps what it loads across its songs, in a cache of its own when
    // none is shared.
    state->patches = patches != nullptr ? std::move(patches) : make_shared_patches();
    state->engine = create_engine(&state->patches->cache);
    state->seed = settings.seed;
    state->midi_time = settings.midi_time;
    state->default_instrument = settings.default_instrument;
    Engine& engine = *state->engine;
    engine.owner = state.get();
    control_interface_init(&state->control, api_operations);
    engine.control_interface = &state->control;
    state->sink_driver = OutputDriver{
        .encoding = (settings.stereo ? 0 : ENCODING_MONO) | (settings.sixteen_bit ? ENCODING_16BIT : 0),
        .rate = settings.play_rate, .envelope_rate = settings.envelope_rate, .polyphony = settings.polyphony,
        .handle = -1, .buffer_count = 1,
        .open = sink_open, .close = sink_nothing, .write = sink_write, .drain = sink_nothing,
        .discard = sink_nothing, .id = "sink", .file_name = nullptr,
    };
    set_current_output(engine, &state->sink_driver);
    engine.output_level_percent = settings.volume;
    engine.effects = settings.effects ? 1 : 0;
    engine.reverb_time = settings.reverb_time;
    engine.reverb_volume = settings.reverb_vol;
    engine.fast_attack = settings.fast_attack ? 1 : 0;
    engine.sustain_setting = settings.sustain ? 1 : 0;
    engine.normalize = settings.normalize ? 1 : 0;
    engine.exact_timing = settings.exact_timing;
    // The public MidiMode values are the table's indices.
    engine.ignored_channels = MIDI_MODES[static_cast<size_t>(settings.midi_mode)].ignored_channels;
    engine.drum_channel = MIDI_MODES[static_cast<size_t>(settings.midi_mode)].drum_channel;
    return std::unique_ptr<Renderer>(new Renderer(std::move(state)));
}

void Renderer::add_patch_path(const std::string& directory) { ::add_patch_path(*state_->engine, directory.c_str()); }

bool Renderer::load_patch_config(const std::string& file, std::string& error)
{
    State& s = *state_;
    Engine& engine = *s.engine;
    const OnThisThread here(s);
    const int result = read_patch_config(engine, file.c_str());
    if (result != 0) {
        // The renderer's text for it, after its own name.
        const PatchConfigFailure& f = engine.patch_config_failure;
        error = "patch configuration ";
        if (result == -1) {
            error += file + ": not found (looked for as given";
            if (file.empty() || file[0] != '/') {
                for (const PatchPath* p = engine.patch_path_list; p != nullptr; p = p->next)
                    error += std::string(", in ") + p->directory;
            }
            error += ")";
        } else if (f.line > 0) {
            error += std::string(f.path) + ": line " + std::to_string(f.line) + ": " + patch_config_error_text(f.error) +
                     " (erc " + std::to_string(f.error) + ")";
        } else {
            error += std::string(f.path) + ": " + patch_config_read_error_text(f.system_error);
        }
        return false;
    }
    // As the renderer's start-up: the settings' name replaces a "default" line, and the
    // instrument loads from the random state a fresh engine has.
    std::snprintf(engine.default_instrument_name, sizeof engine.default_instrument_name, "%s",
                  s.default_instrument.c_str());
    if (!s.default_instrument.empty()) {
        engine.random_state = 0;
        if (load_default_instrument(engine, engine.default_instrument_name) != 0) {
            error = "default instrument " + s.default_instrument + ": the patch did not load";
            return false;
        }
    }
    return true;
}

RenderResult Renderer::render_file(const std::string& path, BlockSink sink, void* context, RenderReport& report)
{
    return into_sink(*state_, Song{.path = &path, .bytes = {}}, sink, context, report);
}

RenderResult Renderer::render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, RenderReport& report)
{
    return into_sink(*state_, Song{.path = nullptr, .bytes = song}, sink, context, report);
}

RenderResult Renderer::render_file(const std::string& path, BlockSink sink, void* context, std::string& error)
{
    RenderReport report;
    return with_error(render_file(path, sink, context, report), report, path.c_str(), error);
}

RenderResult Renderer::render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, std::string& error)
{
    RenderReport report;
    return with_error(render_bytes(song, sink, context, report), report, "-", error);
}

RenderResult Renderer::write_wav_file(const std::string& path, const std::string& wav_path, RenderReport& report)
{
    return into_output(*state_, Song{.path = &path, .bytes = {}}, wav_path, false, -1, OutputOptions{}, report);
}

RenderResult Renderer::write_wav_bytes(std::span<const uint8_t> song, const std::string& wav_path, RenderReport& report)
{
    return into_output(*state_, Song{.path = nullptr, .bytes = song}, wav_path, false, -1, OutputOptions{}, report);
}

RenderResult Renderer::write_output_file(const std::string& path, const std::string& output,
                                         const OutputOptions& options, RenderReport& report)
{
    return into_output(*state_, Song{.path = &path, .bytes = {}}, output, false, -1, options, report);
}

RenderResult Renderer::write_output_bytes(std::span<const uint8_t> song, const std::string& output,
                                          const OutputOptions& options, RenderReport& report)
{
    return into_output(*state_, Song{.path = nullptr, .bytes = song}, output, false, -1, options, report);
}

RenderResult Renderer::write_stream_file(const std::string& path, int fd, const OutputOptions& options,
                                         RenderReport& report)
{
    return into_output(*state_, Song{.path = &path, .bytes = {}}, "", true, fd, options, report);
}

RenderResult Renderer::write_stream_bytes(std::span<const uint8_t> song, int fd, const OutputOptions& options,
                                          RenderReport& report)
{
    return into_output(*state_, Song{.path = nullptr, .bytes = song}, "", true, fd, options, report);
}

RenderResult Renderer::list_file(const std::string& path, RenderReport& report)
{
    return list_song(*state_, Song{.path = &path, .bytes = {}}, report);
}

RenderResult Renderer::list_bytes(std::span<const uint8_t> song, RenderReport& report)
{
    return list_song(*state_, Song{.path = nullptr, .bytes = song}, report);
}

void Renderer::advise_volume_file(const std::string& path, const OutputOptions& options, RenderReport& report)
{
    advise_volume(*state_, Song{.path = &path, .bytes = {}}, options, report);
}

void Renderer::advise_volume_bytes(std::span<const uint8_t> song, const OutputOptions& options, RenderReport& report)
{
    advise_volume(*state_, Song{.path = nullptr, .bytes = song}, options, report);
}

void Renderer::set_progress_sink(ProgressSink sink, void* context)
{
    state_->progress = sink;
    state_->progress_context = context;
}

void Renderer::set_message_sink(MessageSink sink, void* context)
{
    state_->message_sink = sink;
    state_->message_context = context;
}

void Renderer::set_stop_check(StopCheck check, void* context)
{
    state_->stop_check = check;
    state_->stop_context = context;
}

void Renderer::request_stop() { state_->engine->stop_request = 1; }

Engine& RendererInternals::engine(Renderer& renderer) { return *renderer.state_->engine; }

RendererInternals::Lines::Lines(Renderer& renderer) : previous_(renderer_on_this_thread)
{
    renderer_on_this_thread = renderer.state_.get();
}

RendererInternals::Lines::~Lines() { renderer_on_this_thread = previous_; }

void RendererInternals::set_play_control(Renderer& renderer, PlayControl* control) { renderer.state_->play = control; }

PlayControl* RendererInternals::play_control_on_this_thread()
{
    return renderer_on_this_thread != nullptr ? renderer_on_this_thread->play : nullptr;
}

int RendererInternals::render_current(Renderer& renderer, const std::string* path, std::span<const uint8_t> bytes,
                                      RenderReport& report)
{
    return run(*renderer.state_, Song{.path = path, .bytes = bytes}, report);
}

bool RendererInternals::refuses(Renderer& renderer, const std::string& path, RenderReport& report)
{
    report = RenderReport{};
    return refuse_source(*renderer.state_->engine, absolute_source(path), report);
}

}  // namespace orvastel
