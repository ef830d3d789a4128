// Runs the built orvastel-render in a temporary directory with the test patch set, a
// settings file of its own and a few songs, and reads back what it wrote.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

struct RenderRun {
    int status;           // the exit status, or 128 + the signal that ended it
    std::string output;   // standard output and standard error together
};

// A run with standard input, output and error apart.
struct PipedRun {
    int status;
    std::string output;   // standard output
    std::string errors;   // standard error
};

struct WavHeader {
    bool valid;                 // RIFF/WAVE/fmt/data where they belong, sizes matching the file
    int32_t channels, rate, bytes_per_second, block_align, bits;
    uint32_t data_bytes;
    std::string data;           // the sample bytes
};

WavHeader read_wav(const std::string& path);
std::string sha256_of_file(const std::string& path);
bool all_silent(const WavHeader& wav);   // every sample is the format's zero

class RenderCli : public testing::Test {
protected:
    RenderCli();

    // Writes the settings file (its [Orvastel] section gets PatchPath and PatchConfig of
    // the test patch set, then `main_lines`; `waveout_lines` go to [waveout]).
    void write_ini(const std::string& main_lines = "", const std::string& waveout_lines = "") const;
    // Runs the renderer in the directory, with "--ini" and its settings file first
    // unless `with_ini` is false; `prepare` runs in the child just before the program
    // (a resource limit, another user).
    RenderRun run(const std::vector<std::string>& args, bool with_ini = true, void (*prepare)() = nullptr) const;
    // Runs it with `input` on standard input and standard output read apart; when
    // `keep_output` is not negative, the reading end closes after that many bytes.
    PipedRun run_piped(const std::vector<std::string>& args, const std::string& input = "",
                       int64_t keep_output = -1) const;
    // Runs it with a pseudo-terminal of `columns` as its standard error (and output).
    // With `interrupt_when`, it gets SIGINT once that holds for its output so far.
    // `rows` is its height; `environment`, NAME=VALUE entries set in the child.
    RenderRun run_on_terminal(const std::vector<std::string>& args, int columns = 80,
                              bool (*interrupt_when)(const std::string& output) = nullptr, int rows = 50,
                              const std::vector<std::string>& environment = {}) const;
    // Starts it without waiting; its output goes to `log`. With `own_group` it leads a
    // process group of its own (as a shell's job does), which kill(-pid, ...) reaches whole.
    // `input_fd`, when given, becomes its standard input (the caller closes its copy).
    pid_t start(const std::vector<std::string>& args, const std::string& log, bool own_group = false,
                int input_fd = -1) const;

    std::string path(const std::string& name) const { return dir_.file(name); }
    // A short song on piano, pad, pluck and drums (channels 0, 1, 2 and 9).
    std::string write_song(const std::string& name, int32_t transpose = 0) const;

    TempDir dir_;
    std::string patches_;
    std::string config_;
    std::string ini_;
};

// In a child about to run the renderer: the stop signals at their defaults and none
// blocked, whatever the test run inherited.
void reset_signals_for_exec();
// 128 + signal for a process ended by a signal, else its exit status.
int wait_status(pid_t pid);
// Reads `output_fd` to its end (then closes it) and waits for `pid`.
RenderRun collect_run(pid_t pid, int output_fd);

// 200 beats of half-second chords of 24 loud notes (many voices per frame), then 24 pad notes held for ten hours: a render that no
// test outlasts, whatever the machine's speed. A test that starts one stops it (SIGKILL
// on every way out). With `endless` false the pad is held for one beat: a short song
// that loads the same instruments, so that both sound alike up to beat 200.
std::string endless_song(int32_t transpose, bool endless = true);
constexpr int32_t ENDLESS_DENSE_BEATS = 200;

// Kills a process (its group with `group`) and reaps it unless it was reaped already.
struct ProcessGuard {
    pid_t pid;
    bool group = false;
    ~ProcessGuard();
    int wait();   // its status as wait_status gives it; the guard then does nothing
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Every line of a JSON Lines manifest, parsed.
std::vector<nlohmann::json> read_manifest(const std::string& file);
