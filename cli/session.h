// The renderer's side of a batch: one job rendered into its output through the public
// interface's Renderer, its lines under the file's name, its progress paced for a display,
// a stop request of platform/stop_signals.h ending the song.
#pragma once
#include <cstdint>
#include <string>

#include "cli/file_result.h"
#include "orvastel/orvastel.h"

// Seconds on the monotonic clock, for wall times and progress pacing.
double monotonic_seconds();

// Where the session's lines and progress go: the display in the parent, the pipe in a
// worker. The line already carries the file's name (or the program's) in front.
struct SessionSinks {
    void (*line)(const char* text);
    void (*progress)(int32_t index, int32_t current_samples, int32_t total_samples);
};
void set_session_sinks(const SessionSinks& sinks);
// Progress reports are dropped when false (nobody shows them).
void set_progress_wanted(bool wanted);
// When true, a file that clipped is rendered again without output at lower volumes
// until one does not clip, for the warning's advice.
void set_quiet_volume_wanted(bool wanted);
// When true, an output that another run put in place after this one listed its files
// is skipped; else that file fails as being written by another run. Either way it is
// left as that run wrote it.
void set_skip_existing(bool wanted);
// When true, each written file's SHA-256, and that of its samples, is taken for the manifest.
void set_hash_wanted(bool wanted);
// The output of every job: an orvastel::OutputFormat at `quality`, into files or (WAV or
// FLAC) to standard output.
void set_output_choice(int32_t format, double quality, bool to_stdout);
// Each output ends after `max_seconds` of audio (negative: no limit), and with `trim`, at
// its last sounding frame: trailing silence is left out.
void set_output_shaping(double max_seconds, bool trim);
// When true, each job's song is read and its patches loaded, and nothing is written: the
// result (FILE_LISTED) tells its length and missing instruments.
void set_listing(bool wanted);

// The Renderer every job of this process renders with (each worker process has its own
// copy); its lines and stop check become the session's, and the platform's message hooks
// hand their lines to it.
void set_session_renderer(orvastel::Renderer* renderer);
// The platform's message hooks for the start-up, before the Renderer is made: the lines
// as the session's, under the program's name.
void install_message_hooks();

// Renders one job with the session's Renderer, made from `settings`: every song starts
// from the settings' random state, so a file renders the same alone, in a batch or in
// parallel. The output file is written beside its final name and put in place only once
// it holds sound, so a missing or unreadable song leaves no output and an earlier one is
// kept.
FileReport render_job(int32_t index, const Job& job, const orvastel::Settings& settings);

// The song read from standard input, which a job whose source is "-" renders from.
void set_standard_input(std::string song);

// The SHA-256 of a whole file in hex; empty when it cannot be read.
std::string file_sha256(const std::string& path);
