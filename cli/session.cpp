#include "cli/session.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/version.h"
#include "cli/inputs.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"

// The statuses a render reports are the file statuses of the same numbers.
constexpr bool same_status(int32_t file, int32_t render) { return file == render; }
static_assert(same_status(FILE_RENDERED, orvastel::STATUS_RENDERED) &&
              same_status(FILE_STOPPED, orvastel::STATUS_STOPPED) &&
              same_status(FILE_SKIPPED, orvastel::STATUS_SKIPPED) &&
              same_status(FILE_NOT_FOUND, orvastel::STATUS_NOT_FOUND) &&
              same_status(FILE_NOT_MIDI, orvastel::STATUS_NOT_MIDI) &&
              same_status(FILE_OUTPUT_FAILED, orvastel::STATUS_OUTPUT_FAILED) &&
              same_status(FILE_TOO_LONG, orvastel::STATUS_TOO_LONG) &&
              same_status(FILE_DAMAGED_MIDI, orvastel::STATUS_DAMAGED_MIDI) &&
              same_status(FILE_MIDI_TOO_LONG, orvastel::STATUS_MIDI_TOO_LONG) &&
              same_status(FILE_UNREADABLE, orvastel::STATUS_UNREADABLE) &&
              same_status(FILE_IS_DIRECTORY, orvastel::STATUS_IS_DIRECTORY) &&
              same_status(FILE_OUTPUT_CLOSED, orvastel::STATUS_OUTPUT_CLOSED) &&
              same_status(FILE_BEING_WRITTEN, orvastel::STATUS_BEING_WRITTEN) &&
              same_status(FILE_NOT_REGULAR, orvastel::STATUS_NOT_REGULAR) &&
              same_status(FILE_LISTED, orvastel::STATUS_LISTED));

namespace {

void ignore_line(const char*) {}
void ignore_progress(int32_t, int32_t, int32_t) {}

SessionSinks sinks = {.line = ignore_line, .progress = ignore_progress};
orvastel::Renderer* renderer = nullptr;
bool progress_wanted = false;
bool quiet_volume_wanted = false;

std::string line_prefix = "orvastel-render";   // the file being rendered, once there is one
std::string last_line;   // the text of the file's last line, so that a refusal is not told twice
int32_t current_index = -1;
bool progress_started = false;   // the file's first report (the song read) has gone
double last_progress_time = 0;

void session_line(const char* line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    last_line = text;
    text = line_prefix + ": " + text;
    sinks.line(text.c_str());
}

// The renderer's lines, under the file's name (or the program's).
void session_message(void*, const char* line) { session_line(line); }

// Before the Renderer is made (the settings file's lines), the platform's come here. The
// MIDI reader's own boxes (no owner) are left out: the line for a refused file gives its
// reason in full.
void session_box(MessageBoxOwner owner, const char*, const char* text)
{
    if (owner != BOX_OWNER_NONE)
        session_line(text);
}
void session_status(const char*) {}

bool session_stop_check(void*) { return stop_requested(); }

// A few reports a second are plenty for a display; the renderer reports per block.
void session_progress(void*, int32_t current, int32_t total)
{
    const double now = monotonic_seconds();
    if (progress_started && now - last_progress_time < 0.1)
        return;
    progress_started = true;
    last_progress_time = now;
    sinks.progress(current_index, current, total);
}

bool hash_wanted = false;
bool skip_existing = false;
bool listing = false;          // --list: songs are read and their patches loaded, no more
double max_seconds = -1.0;     // --max-seconds; negative: none
bool trim_silence = false;
int32_t output_format = orvastel::FORMAT_WAV;
double output_quality = -1.0;
bool to_standard_output = false;
std::string standard_input_song;   // what a job whose source is "-" renders

std::span<const uint8_t> standard_input_bytes()
{
    return {reinterpret_cast<const uint8_t*>(standard_input_song.data()), standard_input_song.size()};
}

// How the job's output is written.
orvastel::OutputOptions output_options(const Job& job)
{
    orvastel::OutputOptions o;
    o.format = output_format;
    o.quality = output_quality;
    o.title = output_base_name(job.input, "");
    o.max_seconds = max_seconds;
    o.trim_silence = trim_silence;
    o.hashes = hash_wanted;
    if (!to_standard_output)
        o.seen = job.seen;
    o.skip_existing = skip_existing;
    return o;
}

// Renders the job's song (a file, or standard input's bytes) into its output.
void render_output(const Job& job, const orvastel::OutputOptions& o, orvastel::RenderReport& report)
{
    const bool stdin_song = job.source == "-";
    if (to_standard_output && stdin_song)
        renderer->write_stream_bytes(standard_input_bytes(), STDOUT_FILENO, o, report);
    else if (to_standard_output)
        renderer->write_stream_file(job.source, STDOUT_FILENO, o, report);
    else if (stdin_song)
        renderer->write_output_bytes(standard_input_bytes(), job.output, o, report);
    else
        renderer->write_output_file(job.source, job.output, o, report);
}

// The report's figures into the result, which crosses the pipe as plain data.
void take_report(const orvastel::RenderReport& report, FileReport& file)
{
    FileResult& result = file.result;
    result.status = report.status;
    // Only a song that played (or was listed) has its length; a failed output does not.
    if (report.status == FILE_RENDERED || report.status == FILE_STOPPED || report.status == FILE_LISTED)
        result.song_samples = static_cast<int32_t>(report.song_samples);
    result.frames = report.frames;
    result.samples = report.frames * report.channels;
    result.clipped = report.clipped;
    result.peak_magnitude = report.peak_magnitude;
    result.sum_squares = report.sum_squares;
    result.cut = report.cut;
    result.has_lead_in = report.has_lead_in;
    result.lead_in_written = report.lead_in_written;
    result.lead_in_samples = report.lead_in_samples;
    result.has_hash = report.has_hash;
    std::memcpy(result.sha256, report.sha256, sizeof result.sha256);
    result.has_pcm_hash = report.has_pcm_hash;
    std::memcpy(result.pcm_sha256, report.pcm_sha256, sizeof result.pcm_sha256);
    file.missing = report.missing;
    file.fallbacks = report.fallbacks;
}

// A failure the renderer gives a reason for that no line of its own told (a refusal, an
// output another run holds or put in place, a rename): one line per failure. A full
// or closed output has been told, or needs no line.
void tell_reason(const Job& job, const orvastel::RenderReport& report)
{
    if (report.reason.empty() || report.reason == last_line || report.status == FILE_TOO_LONG ||
        report.status == FILE_OUTPUT_CLOSED)
        return;
    // The output another run holds is named, as the batch's other output lines are.
    if (report.status == FILE_BEING_WRITTEN && report.reason == orvastel::status_text(FILE_BEING_WRITTEN))
        session_line((job.output + ": " + report.reason).c_str());
    else
        session_line(report.reason.c_str());
}

}  // namespace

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

void set_standard_input(std::string song) { standard_input_song = std::move(song); }

void set_output_shaping(double seconds, bool trim)
{
    max_seconds = seconds;
    trim_silence = trim;
}

void set_listing(bool wanted) { listing = wanted; }

void set_output_choice(int32_t format, double quality, bool to_stdout)
{
    output_format = format;
    output_quality = quality;
    to_standard_output = to_stdout;
}

void set_session_renderer(orvastel::Renderer* session_renderer)
{
    renderer = session_renderer;
    renderer->set_message_sink(session_message, nullptr);
    renderer->set_stop_check(session_stop_check, nullptr);
    // From here every line comes from the Renderer at work; the platform's hooks hand
    // them to it.
    orvastel::route_messages_to_renderers();
}

void install_message_hooks()
{
    set_message_line_hook(session_line);
    set_message_box_hook(session_box);
    set_status_text_hook(session_status);
}

FileReport render_job(int32_t index, const Job& job, const orvastel::Settings& settings)
{
    FileReport report{};
    FileResult& result = report.result;
    result.index = index;
    result.rate = settings.play_rate;
    result.full_scale = settings.sixteen_bit ? 32768 : 128;
    result.volume = settings.volume;
    const double start = monotonic_seconds();

    line_prefix = job.input;
    last_line.clear();
    current_index = index;
    progress_started = false;
    renderer->set_progress_sink(progress_wanted && !listing ? session_progress : nullptr, nullptr);

    orvastel::RenderReport rendered;
    const bool stdin_song = job.source == "-";   // read already, and refused then if it was no MIDI file
    const bool opens = stdin_song || renderer->file_opens(job.source, rendered);
    const orvastel::OutputOptions o = output_options(job);
    if (!opens) {
        take_report(rendered, report);
        tell_reason(job, rendered);
    } else if (listing) {
        if (stdin_song)
            renderer->list_bytes(standard_input_bytes(), rendered);
        else
            renderer->list_file(job.source, rendered);
        take_report(rendered, report);
        tell_reason(job, rendered);
        result.frames = result.samples = 0;
    } else {
        const std::string failure = to_standard_output ? "" : create_output_directories(job.output);
        if (!failure.empty()) {
            session_line(failure.c_str());
            result.status = FILE_OUTPUT_FAILED;
        } else {
            render_output(job, o, rendered);
            take_report(rendered, report);
            tell_reason(job, rendered);
        }
    }
    // The advice's trials are counted apart, so that the render's own speed stays its own.
    result.wall_seconds = monotonic_seconds() - start;
    if (result.clipped > 0 && quiet_volume_wanted && result.status == FILE_RENDERED) {
        renderer->set_progress_sink(nullptr, nullptr);
        if (stdin_song)
            renderer->advise_volume_bytes(standard_input_bytes(), o, rendered);
        else
            renderer->advise_volume_file(job.source, o, rendered);
        result.quiet_volume = rendered.quiet_volume;
        result.quiet_volume_tried = rendered.quiet_volume_tried;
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
    // The batch's own; a render's statuses are worded as the interface words them.
    switch (status) {
    case FILE_DUPLICATE_OUTPUT: return "duplicate output";
    case FILE_WORKER_FAILED: return "worker failed";
    case FILE_NOT_STARTED: return "not started";
    case FILE_OVERWRITES_INPUT: return "output would overwrite an input";
    }
    return orvastel::status_text(status);
}

std::string file_sha256(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    sha256_ctx context;
    sha256_init(&context);
    static uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return "";
        }
        if (got == 0)
            break;
        sha256_update(&context, static_cast<size_t>(got), buffer);
    }
    ::close(fd);
    uint8_t digest[32];
    sha256_digest(&context, sizeof digest, digest);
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
