// The renderer's side of the engine: its ControlInterface and message hooks (a stop
// request of platform/stop_signals.h ends the song), and rendering one job into its
// WAV file with the levels measured.
#pragma once
#include <cstdint>
#include <string>

#include "app/settings.h"
#include "cli/file_result.h"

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
// The output of every job: a format of output/encoders.h, into files or (WAV or FLAC) to
// standard output.
void set_output_choice(int32_t format, bool to_stdout);
// When true, each output starts at the MIDI file's time 0: the time before the first
// note, which the engine skips, is written as silence ahead of its first sample.
void set_midi_time(bool wanted);
// Each output ends after `max_seconds` of audio (negative: no limit) at `rate` Hz, and
// with `trim`, at its last sounding frame: trailing silence is left out.
void set_output_shaping(double max_seconds, bool trim, int32_t rate);
// When true, each job's song is read and its patches loaded, and nothing is written: the
// result (FILE_LISTED) tells its length and missing instruments.
void set_listing(bool wanted);

// The control interface and hooks the start-up installs (message lines and boxes to the
// line sink, prefixed with the file being rendered).
StartupHooks session_startup_hooks();
void install_message_hooks();

// Why an input can be neither rendered nor played, as the render's line for it gives
// it after the input's name, with the file status it counts as; "" when the MIDI reader
// opens it (a FIFO or device is never opened, a name longer than the path search takes
// whole never tried). It is not read here: a damaged song is refused when it is read.
std::string input_refusal(Engine& engine, const std::string& source, int32_t& status);
// Why the MIDI reader refused the file it read last, and the file status it counts as.
std::string midi_refusal(Engine& engine, int32_t& status);

// Renders one job: the random state set to `seed` and the MIDI reader's carried state
// reset first, so a file renders the same alone, in a batch or in parallel. The output
// file is written beside its final name and put in place only once it holds sound,
// so a missing or unreadable song leaves no output and an earlier one is kept.
FileReport render_job(int32_t index, const Job& job, uint32_t seed);

// The song read from standard input, which a job whose source is "-" renders from.
void set_standard_input(std::string song);

// The SHA-256 of a whole file in hex; empty when it cannot be read.
std::string file_sha256(const std::string& path);
