#include "cli/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <nettle/sha2.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/shell_engine.h"
#include "output/encoders.h"
#include "cli/inputs.h"
#include "output/partial_file.h"
#include "engine/render.h"
#include "midi/event_builder.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/shaping_driver.h"
#include "output/wav_driver.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"

namespace {

// Why the output being written takes no more blocks.
enum OutputState : int32_t { OUTPUT_OK, OUTPUT_WRITE_FAILED, OUTPUT_TOO_LONG, OUTPUT_CLOSED };

void ignore_line(const char*) {}
void ignore_progress(int32_t, int32_t, int32_t) {}

SessionSinks sinks = {.line = ignore_line, .progress = ignore_progress};
bool progress_wanted = false;
bool quiet_volume_wanted = false;
bool lines_muted = false;   // while a file is rendered again only to measure it

std::string line_prefix = "orvastel-render";   // the file being rendered, once there is one
std::string last_line;   // the text of the file's last line, so that a refusal is not told twice
int32_t current_index = -1;
int32_t total_samples = 0;
double last_progress_time = 0;

void session_line(const char* line)
{
    if (lines_muted)
        return;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    last_line = text;
    text = line_prefix + ": " + text;
    sinks.line(text.c_str());
}

// The MIDI reader's own boxes (no owner) are left out: the line for the refused file
// gives its reason in full.
void session_box(MessageBoxOwner owner, const char*, const char* text)
{
    if (owner != BOX_OWNER_NONE)
        session_line(text);
}
void session_status(const char*) {}

int session_open(int, int) { return 0; }
int session_close() { return 0; }

OutputState output_state()
{
    Engine& engine = shell_engine();
    const OutputDriver* writer = writing_driver(engine);
    if (writer == &engine.wav_file_driver)
        return engine.wav.wav_failure == WAV_WRITE_FAILED ? OUTPUT_WRITE_FAILED : engine.wav.wav_failure == WAV_TOO_LONG ? OUTPUT_TOO_LONG : OUTPUT_OK;
    if (writer == &engine.encoder_driver || writer == &engine.wav_stream_driver) {
        const int32_t failure = engine.encoder.stream_failure;
        return failure == STREAM_WRITE_FAILED ? OUTPUT_WRITE_FAILED : failure == STREAM_CLOSED ? OUTPUT_CLOSED : OUTPUT_OK;
    }
    return OUTPUT_OK;
}

int64_t frame_limit = -1;      // --max-seconds, in frames; -1: none
bool trim_silence = false;
bool listing = false;          // --list: songs are read and their patches loaded, no more
bool listed_ready = false;     // the song being listed is read and its patches are loaded

// An output that takes no more blocks ends its song as a stop does.
int session_read_command(int32_t*)
{
    return stop_requested() || output_state() != OUTPUT_OK || shell_engine().shaping.cut || listed_ready ? CC_STOP
                                                                                                        : CC_NONE;
}
void session_nothing() {}
void session_nothing_int(int) {}
int session_show_file_name(const char*) { return 0; }

bool midi_time_wanted = false;
std::string standard_input_song;   // what a job whose source is "-" renders

// Reads, loads and plays the job's song: a file, or standard input's bytes.
int render_source(Engine& engine, const Job& job)
{
    if (job.source == "-") {
        const auto* bytes = reinterpret_cast<const uint8_t*>(standard_input_song.data());
        return render_midi_bytes(engine, std::span<const uint8_t>(bytes, standard_input_song.size()), "-");
    }
    return render_file(engine, job.source.c_str());
}
int64_t song_lead_in = -1;   // of the song being rendered, once it has been read
OutputState output_state();

// The file's time 0 comes before the engine's first sample by the lead-in it skipped:
// that much silence, converted and written as the song's own blocks are.
void write_lead_in(int64_t frames)
{
    Engine& engine = shell_engine();
    const auto writing = [](void*) { return output_state() == OUTPUT_OK && !stop_requested(); };
    (void)write_silence(engine, *engine.current_output, frames, writing);
}

// Called once the song has been read, before any of its samples.
void session_total_time(int32_t samples)
{
    Engine& engine = shell_engine();
    total_samples = samples;
    if (listing) {
        song_lead_in = skipped_lead_in(engine);
        listed_ready = true;   // the patches load next; the first poll after them ends it
        return;
    }
    if (!lines_muted) {
        song_lead_in = skipped_lead_in(engine);
        if (midi_time_wanted)
            write_lead_in(song_lead_in);
    }
    if (progress_wanted && !lines_muted && samples > 0) {
        last_progress_time = monotonic_seconds();
        sinks.progress(current_index, 0, samples);
    }
}

// A few reports a second are plenty for a display; the engine calls this per block.
void session_current_time(int32_t samples)
{
    if (!progress_wanted || lines_muted)
        return;
    const double now = monotonic_seconds();
    if (now - last_progress_time < 0.1)
        return;
    last_progress_time = now;
    sinks.progress(current_index, samples, total_samples);
}

int session_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage_line(format, args);
    va_end(args);
    return 0;
}

std::string partial_name;   // the WAV driver's file_name points here while a file is open
bool hash_wanted = false;
bool skip_existing = false;
int32_t output_format = FORMAT_WAV;
bool to_standard_output = false;
LevelTally levels{};        // of the song being rendered, as its conversion saw it

// The tally's figures into the result, which crosses the pipe as plain data.
void take_levels(FileResult& result)
{
    Engine& engine = shell_engine();
    result.samples = levels.samples;
    result.frames = levels.samples / output_channels(engine.wav_file_driver.encoding);
    result.clipped = levels.clipped;
    result.peak_magnitude = levels.peak_magnitude;
    result.sum_squares = levels.sum_squares;
}

int probe_open(Engine&) { return 0; }
void probe_close(Engine&) {}
void probe_nothing(Engine&) {}

// Converts into the block itself, only to tally it.
int probe_write(Engine& engine, int32_t* samples, int32_t frames)
{
    convert_for_encoding(samples, frames * output_channels(engine.wav_file_driver.encoding), engine.wav_file_driver.encoding, &levels);
    return 0;
}

// A driver in the WAV file's format that only tallies what it is given.
OutputDriver probe_driver(const Engine& engine)
{
    OutputDriver probe = engine.wav_file_driver;
    probe.open = probe_open;
    probe.close = probe_close;
    probe.write = probe_write;
    probe.drain = probe_nothing;
    probe.discard = probe_nothing;
    return probe;
}

// Renders the job again into nothing, from the same starting state, at most twice: at
// the volume that scales the loud render's peak to full scale, then, if that still
// clipped, a little under the same guess from the trial, which lands close once the first
// guess has taken most voices out of saturation (saturated voice amplitudes make the peak
// fall more slowly than the volume). A guess is promised only once a trial has shown it
// clean; after two trials that clipped, the next guess is given as one to try. A stop
// cuts it short (-1): a trial that was stopped proves nothing. The trials are shaped as
// the output was (--max-seconds), so that they measure what it holds.
void find_quiet_volume(const Job& job, uint32_t seed, FileResult& loud)
{
    Engine& engine = shell_engine();
    OutputDriver probe = probe_driver(engine);
    const int32_t saved_volume = engine.output_level_percent;
    lines_muted = true;

    int32_t volume = std::min(volume_avoiding_clipping(loud), loud.volume - 1);
    bool tried = false;
    for (int trial_count = 0; trial_count < 2 && volume > 0 && !tried && !stop_requested(); ++trial_count) {
        FileResult trial{};
        trial.full_scale = loud.full_scale;
        trial.volume = volume;
        levels = LevelTally{};
        begin_song(engine, seed);
        engine.output_level_percent = volume;
        choose_writer(engine, probe, frame_limit, trim_silence);
        (void)render_source(engine, job);
        end_shaping(engine, engine.wav_file_driver);
        take_levels(trial);
        tried = trial.clipped == 0;
        if (tried)
            break;
        volume = std::min(volume_avoiding_clipping(trial) * 98 / 100, volume - 1);
    }

    lines_muted = false;
    engine.output_level_percent = saved_volume;
    loud.quiet_volume = stop_requested() ? -1 : std::max(volume, 0);
    loud.quiet_volume_tried = tried || volume <= 0;   // silence cannot clip
}

// Why the reader refused the input, as one line and a result.
void refuse_input(FileResult& result)
{
    // The reader may have said it already ("MIDI file too long"): one line per refusal.
    if (const std::string reason = midi_refusal(shell_engine(), result.status); reason != last_line)
        session_line(reason.c_str());
}

// Reads the song and loads its patches into nothing, for what a render would give.
void list_song(const Job& job, FileResult& result)
{
    Engine& engine = shell_engine();
    OutputDriver probe = probe_driver(engine);
    set_current_output(engine, &probe);
    listed_ready = false;
    song_lead_in = -1;
    const int command = render_source(engine, job);
    set_current_output(engine, &engine.wav_file_driver);
    if (command == CC_ERROR) {
        refuse_input(result);
        return;
    }
    result.status = listed_ready ? FILE_LISTED : FILE_STOPPED;
    listed_ready = false;
    result.song_samples = total_samples;
    result.has_lead_in = song_lead_in >= 0;
    result.lead_in_samples = std::max<int64_t>(song_lead_in, 0);
    result.lead_in_written = result.has_lead_in && midi_time_wanted;   // the length a render would give
}

// Whether the input opens under its name as given, without reading it yet; false after
// the line that says why not.
bool input_opens(const Job& job, FileResult& result)
{
    if (job.source == "-")
        return true;   // read already, and refused then if it was no MIDI file
    const std::string reason = input_refusal(shell_engine(), job.source, result.status);
    if (!reason.empty() && reason != last_line)
        session_line(reason.c_str());
    return reason.empty();
}

// The driver for this run's output, with the settings the WAV driver holds.
OutputDriver& output_driver()
{
    Engine& engine = shell_engine();
    OutputDriver* driver = to_standard_output ? &engine.wav_stream_driver
                           : output_format == FORMAT_WAV ? &engine.wav_file_driver : &engine.encoder_driver;
    if (driver != &engine.wav_file_driver) {
        driver->encoding = engine.wav_file_driver.encoding;
        driver->rate = engine.wav_file_driver.rate;
        driver->envelope_rate = engine.wav_file_driver.envelope_rate;
        driver->polyphony = engine.wav_file_driver.polyphony;
        driver->buffer_count = engine.wav_file_driver.buffer_count;
    }
    return *driver;
}

// The hashes of what was written, when a manifest wants them.
void take_hashes(const std::string& written, FileResult& result)
{
    Engine& engine = shell_engine();
    if (!hash_wanted)
        return;
    if (to_standard_output) {
        stream_file_digest(engine, result.sha256);
        stream_pcm_digest(engine, result.pcm_sha256);
        result.has_hash = result.has_pcm_hash = true;
    } else if (output_format == FORMAT_WAV) {
        const int64_t frame_bytes = output_channels(engine.wav_file_driver.encoding) * output_sample_bytes(engine.wav_file_driver.encoding);
        result.has_hash = result.has_pcm_hash =
            hash_file(written, result.sha256, &result.pcm_sha256, 44, 44 + result.frames * frame_bytes);
    } else {
        result.has_hash = hash_file(written, result.sha256);
        stream_pcm_digest(engine, result.pcm_sha256);
        result.has_pcm_hash = true;
    }
}

// The partial file's lock, held from its claim until it is renamed or removed.
struct PartialLock {
    int fd = -1;
    ~PartialLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Renders the opened input into the output, written beside its final name and put
// in place only once it holds the whole song.
void render_output(const Job& job, FileResult& result)
{
    Engine& engine = shell_engine();
    OutputDriver& driver = output_driver();
    const bool to_file = !to_standard_output;
    partial_name = to_file ? ::partial_name(job.output) : "standard output";
    const std::string& partial = partial_name;
    PartialLock lock;
    if (to_file) {
        int error = 0;
        const PartialClaim claim = claim_partial(partial, lock.fd, error);
        if (claim == PARTIAL_BUSY) {
            session_line((job.output + ": " + file_status_text(FILE_BEING_WRITTEN)).c_str());
            result.status = FILE_BEING_WRITTEN;
            return;
        }
        if (claim != PARTIAL_CLAIMED) {
            session_line((partial + ": " + std::strerror(error)).c_str());
            result.status = FILE_OUTPUT_FAILED;
            return;
        }
        // Another run finished this output since this one listed it (no run can while
        // the partial file is ours): its render stays, named by that run's manifest.
        if (!(look_at_output(job.output) == job.seen)) {
            ::unlink(partial.c_str());
            if (skip_existing) {
                result.status = FILE_SKIPPED;
            } else {
                session_line((job.output + ": written by another run since this one began").c_str());
                result.status = FILE_BEING_WRITTEN;
            }
            return;
        }
    }
    choose_writer(engine, driver, frame_limit, trim_silence);
    driver.file_name = partial_name.data();
    levels = LevelTally{};
    engine.wav.wav_level_tally = &levels;
    engine.encoder.level_tally = &levels;
    set_stream_hashing(engine, hash_wanted);
    if (driver.open(engine) != 0) {
        if (to_file)
            ::unlink(partial.c_str());
        result.status = FILE_OUTPUT_FAILED;
        return;
    }
    song_lead_in = -1;
    int command = render_source(engine, job);
    // A file cut at its length is whole up to there; silence held back is left out.
    result.cut = engine.shaping.cut && command == CC_STOP && !stop_requested() && output_state() == OUTPUT_OK;
    if (result.cut)
        command = CC_END_OF_SONG;
    end_shaping(engine, driver);
    result.has_lead_in = song_lead_in >= 0;
    result.lead_in_samples = std::max<int64_t>(song_lead_in, 0);
    result.lead_in_written = result.has_lead_in && midi_time_wanted;
    if (command == CC_ERROR && !to_file)
        wav_stream_abandon(engine);   // no header for what was no song
    driver.close(engine);
    take_levels(result);
    const OutputState state = output_state();
    if (command == CC_ERROR) {
        if (to_file)
            ::unlink(partial.c_str());
        refuse_input(result);
    } else if (state == OUTPUT_WRITE_FAILED) {
        if (to_file)
            ::unlink(partial.c_str());   // gives the space back
        result.status = FILE_OUTPUT_FAILED;
    } else if (state == OUTPUT_CLOSED) {
        result.status = FILE_OUTPUT_CLOSED;
    } else if (state == OUTPUT_TOO_LONG) {
        result.status = FILE_TOO_LONG;   // a valid file up to the limit, left as .part
    } else if (command == CC_STOP) {
        // Never put in place: a rerun with --skip-existing renders it again.
        result.status = FILE_STOPPED;
        result.song_samples = total_samples;
        take_hashes(partial, result);
    } else if (!to_file) {
        result.status = FILE_RENDERED;
        result.song_samples = total_samples;
        take_hashes(partial, result);
    } else {
        // Hashed before the rename: once in place, a later run may replace the file.
        result.song_samples = total_samples;
        take_hashes(partial, result);
        if (::rename(partial.c_str(), job.output.c_str()) != 0) {
            session_line((job.output + ": " + std::strerror(errno)).c_str());
            ::unlink(partial.c_str());
            result.status = FILE_OUTPUT_FAILED;
            result.has_hash = result.has_pcm_hash = false;
        } else {
            result.status = FILE_RENDERED;
        }
    }
}

}  // namespace

std::string midi_refusal(Engine& engine, int32_t& status)
{
    const MidiFailure& failure = midi_read_failure(engine);
    switch (failure.kind) {
    case MIDI_FAILURE_NOT_FOUND: status = FILE_NOT_FOUND; break;
    case MIDI_FAILURE_SYSTEM: status = failure.error == EISDIR ? FILE_IS_DIRECTORY : FILE_UNREADABLE; break;
    case MIDI_FAILURE_DAMAGED: status = FILE_DAMAGED_MIDI; break;
    case MIDI_FAILURE_TOO_LONG: status = FILE_MIDI_TOO_LONG; break;
    default: status = FILE_NOT_MIDI; break;
    }
    return midi_failure_text(failure);
}

std::string input_refusal(Engine& engine, const std::string& source, int32_t& status)
{
    switch (check_song_source(engine, source)) {
    case SOURCE_OPENS: return "";
    case SOURCE_NAME_TOO_LONG:
        status = FILE_UNREADABLE;
        return std::strerror(ENAMETOOLONG);
    case SOURCE_NOT_REGULAR:
        status = FILE_NOT_REGULAR;
        return file_status_text(FILE_NOT_REGULAR);
    case SOURCE_NOT_OPENED: break;
    }
    return midi_refusal(engine, status);
}

double monotonic_seconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void set_session_sinks(const SessionSinks& new_sinks) { sinks = new_sinks; }
void set_progress_wanted(bool wanted) { progress_wanted = wanted; }
void set_quiet_volume_wanted(bool wanted) { quiet_volume_wanted = wanted; }
void set_hash_wanted(bool wanted) { hash_wanted = wanted; }
void set_skip_existing(bool wanted) { skip_existing = wanted; }

void set_midi_time(bool wanted) { midi_time_wanted = wanted; }

void set_standard_input(std::string song) { standard_input_song = std::move(song); }

void set_output_shaping(double max_seconds, bool trim, int32_t rate)
{
    frame_limit = max_seconds >= 0 ? static_cast<int64_t>(max_seconds * rate) : -1;
    trim_silence = trim;
}

void set_listing(bool wanted) { listing = wanted; }

void set_output_choice(int32_t format, bool to_stdout)
{
    output_format = format;
    to_standard_output = to_stdout;
}

StartupHooks session_startup_hooks()
{
    return StartupHooks{
        .operations = {
            .open = session_open, .reserved_word = 0, .close = session_close,
            .read_command = session_read_command, .reserved_op_a = session_nothing,
            .show_file_name = session_show_file_name, .show_total_time = session_total_time,
            .show_current_time = session_current_time, .reserved_op_b = session_nothing_int,
            .message = session_message, .opened = 0,
        },
        .context = nullptr,
        .show_message_window = nullptr,
        .make_topmost = nullptr,
        .show_volume = nullptr,
    };
}

void install_message_hooks()
{
    set_message_line_hook(session_line);
    set_message_box_hook(session_box);
    set_status_text_hook(session_status);
}

FileReport render_job(int32_t index, const Job& job, uint32_t seed)
{
    Engine& engine = shell_engine();
    FileReport report{};
    FileResult& result = report.result;
    result.index = index;
    result.rate = engine.wav_file_driver.rate;
    result.full_scale = (engine.wav_file_driver.encoding & ENCODING_16BIT) ? 32768 : 128;
    result.volume = engine.output_level_percent;
    set_output_title(engine, output_base_name(job.input, ""));
    const double start = monotonic_seconds();

    line_prefix = job.input;
    last_line.clear();
    current_index = index;
    total_samples = 0;
    begin_song(engine, seed);

    const bool opens = input_opens(job, result);
    if (opens && listing) {
        list_song(job, result);
        report.missing.assign(engine.failed_slots, engine.failed_slots + engine.failed_slot_count);
        report.fallbacks.assign(engine.fallback_slots, engine.fallback_slots + engine.fallback_slot_count);
    } else if (opens) {
        const std::string failure = to_standard_output ? "" : create_output_directories(job.output);
        if (!failure.empty()) {
            session_line(failure.c_str());
            result.status = FILE_OUTPUT_FAILED;
        } else {
            render_output(job, result);
            engine.wav.wav_level_tally = nullptr;
            engine.encoder.level_tally = nullptr;
            report.missing.assign(engine.failed_slots, engine.failed_slots + engine.failed_slot_count);
            report.fallbacks.assign(engine.fallback_slots, engine.fallback_slots + engine.fallback_slot_count);
        }
    }
    // The advice's trials are counted apart, so that the render's own speed stays its own.
    result.wall_seconds = monotonic_seconds() - start;
    if (result.clipped > 0 && quiet_volume_wanted && result.status == FILE_RENDERED) {
        find_quiet_volume(job, seed, result);
        result.advice_seconds = monotonic_seconds() - start - result.wall_seconds;
    }
    // Every failure was told in a line of the file's own: the last one says why.
    if (file_status_failed(result.status))
        set_reason(result, last_line.empty() ? file_status_text(result.status) : last_line);
    line_prefix = "orvastel-render";
    current_index = -1;
    return report;
}

const char* file_status_text(int32_t status)
{
    switch (status) {
    case FILE_RENDERED: return "rendered";
    case FILE_STOPPED: return "stopped";
    case FILE_SKIPPED: return "skipped";
    case FILE_NOT_FOUND: return "not found";
    case FILE_NOT_MIDI: return "not a MIDI file";
    case FILE_OUTPUT_FAILED: return "output failed";
    case FILE_DUPLICATE_OUTPUT: return "duplicate output";
    case FILE_WORKER_FAILED: return "worker failed";
    case FILE_TOO_LONG: return "too long for a WAV file";
    case FILE_NOT_STARTED: return "not started";
    case FILE_DAMAGED_MIDI: return "damaged MIDI file";
    case FILE_MIDI_TOO_LONG: return "MIDI file too long";
    case FILE_UNREADABLE: return "cannot be read";
    case FILE_IS_DIRECTORY: return "is a directory";
    case FILE_OVERWRITES_INPUT: return "output would overwrite an input";
    case FILE_OUTPUT_CLOSED: return "output closed";
    case FILE_BEING_WRITTEN: return "being written by another run";
    case FILE_NOT_REGULAR: return "not a regular file";
    case FILE_LISTED: return "listed";
    }
    return "unknown";
}

std::string file_sha256(const std::string& path)
{
    uint8_t digest[32];
    if (!hash_file(path, digest))
        return "";
    char text[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

void set_reason(FileResult& result, const std::string& text)
{
    const size_t n = std::min(text.size(), sizeof result.reason - 1);
    std::memcpy(result.reason, text.data(), n);
    result.reason[n] = '\0';
}

double peak_dbfs(const FileResult& result)
{
    const double peak = static_cast<double>(std::min<int64_t>(result.peak_magnitude, result.full_scale));
    return 20.0 * std::log10(peak / result.full_scale);
}

double rms_dbfs(const FileResult& result)
{
    if (result.samples == 0)
        return -INFINITY;
    const double rms = std::sqrt(static_cast<double>(result.sum_squares) / static_cast<double>(result.samples));
    return 20.0 * std::log10(rms / result.full_scale);
}

int32_t volume_avoiding_clipping(const FileResult& result)
{
    if (result.clipped == 0 || result.peak_magnitude == 0)
        return 0;
    return static_cast<int32_t>(static_cast<int64_t>(result.volume) * (result.full_scale - 1) / result.peak_magnitude);
}
