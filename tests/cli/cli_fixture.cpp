/*
 * Forks the renderer as a child process and turns what it writes and how it ends into values a
 * test can compare. The four ways to launch it put different things behind the child's descriptors
 * (one pipe, three pipes, a log file, a pseudo-terminal) and meet in exec_render. Those that
 * collect output read it first and wait for the status afterwards, as a child blocked on a full
 * pipe would not exit. The other helpers write the settings file and the songs a run takes, and
 * read back its WAV files, manifests and digests.
 */
#include "tests/cli/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <nettle/sha2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/midi_writer.h"
#include "tests/support/test_patch_set.h"

namespace {

// Takes the highest byte first: 22 56 (hex) gives 0x56, then 0x56 << 8 | 0x22 = 22050. The caller
// makes sure that at + size lies within `bytes`.
uint32_t le(const std::string& bytes, size_t at, int size)
{
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// Runs in the forked child and does not return: it becomes the renderer, or exits with 126
// (directory not entered) or 127 (program not started), which the parent sees as the run's status.
// A negative `error_fd` joins standard error to standard output.
[[noreturn]] void exec_render(const std::string& directory, const std::vector<std::string>& args, int output_fd,
                              int error_fd = -1, void (*prepare)() = nullptr)
{
    // Before `prepare`, so that whatever signal setting a test makes there is not undone.
    reset_signals_for_exec();
    if (prepare != nullptr)
        prepare();
    if (::chdir(directory.c_str()) != 0)
        ::_exit(126);
    ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(error_fd >= 0 ? error_fd : output_fd, STDERR_FILENO);
    std::vector<char*> argv;
    static char program[] = ORVASTEL_RENDER_PATH;
    argv.push_back(program);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
}

}  // namespace

void reset_signals_for_exec()
{
    // The renderer keeps an inherited ignore (nohup): a suite started with SIGINT ignored
    // must still see it answer the signals the tests send.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(number, SIG_DFL);
    // The mask of blocked signals passes through fork and exec, so it has to be emptied here as
    // well.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The caller must have closed its own copy of the writing end, or read would wait for an end of
// file that cannot come.
RenderRun collect_run(pid_t pid, int output_fd)
{
    RenderRun result{-1, {}};
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output_fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(output_fd);
    result.status = wait_status(pid);
    return result;
}

int wait_status(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // SIGINT (2) gives 130 and SIGKILL (9) gives 137; a program that exits with 130 by itself
    // looks the same here.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string endless_song(int32_t transpose, bool endless)
{
    MidiTrack track;
    track.program(0, 0, 0).program(0, 1, 1);
    // 7 and 72 have no common factor, so the 24 keys of a chord differ and each note-off ends its
    // own note: on beat 0, k = 1 gives 43 and k = 11 gives 36 + 77 % 72 = 41. Keys run from 36 to
    // 107 before `transpose`, which may add at most 20 to stay within MIDI's 127.
    auto key = [&](int32_t beat, int32_t k) { return 36 + (beat + k * 7) % 72 + transpose; };
    for (int32_t beat = 0; beat < ENDLESS_DENSE_BEATS; ++beat) {
        for (int32_t k = 0; k < 24; ++k)
            track.note_on(0, 0, key(beat, k), 100);
        // Only the first note-off carries the beat's 480 ticks; the others follow at the same
        // moment, so the chord ends as one.
        for (int32_t k = 0; k < 24; ++k)
            track.note_off(k == 0 ? 480 : 0, 0, key(beat, k));
    }
    // The pad sustains while held: every voice is mixed to the end.
    for (int32_t k = 0; k < 24; ++k)
        track.note_on(0, 1, 40 + k + transpose, 100);
    // That makes 960 ticks a second, so ten hours are 34,560,000 ticks. With the 100 s of chords
    // before it the song lasts 36,100 s, the 601:40 that the display test looks for.
    const uint32_t held = endless ? 10u * 3600u * 960u : 480u;   // ticks at 480 a beat, 120 beats a minute
    for (int32_t k = 0; k < 24; ++k)
        track.note_off(k == 0 ? held : 0, 1, 40 + k + transpose);
    return midi_file(0, 480, {track.end()});
}

ProcessGuard::~ProcessGuard()
{
    // wait() leaves -1 here. Without this test kill(-1, ...) would reach every process the user
    // may signal, and kill(0, ...) the test's own group.
    if (pid <= 0)
        return;
    ::kill(group ? -pid : pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

int ProcessGuard::wait()
{
    const int status = wait_status(pid);
    // Once reaped, the number may be given to another process, which the destructor must not kill.
    pid = -1;
    return status;
}

WavHeader read_wav(const std::string& path)
{
    WavHeader wav{};
    const std::string bytes = read_file(path);
    if (bytes.size() < 44)
        return wav;
    wav.channels = static_cast<int32_t>(le(bytes, 22, 2));
    wav.rate = static_cast<int32_t>(le(bytes, 24, 4));
    wav.bytes_per_second = static_cast<int32_t>(le(bytes, 28, 4));
    wav.block_align = static_cast<int32_t>(le(bytes, 32, 2));
    wav.bits = static_cast<int32_t>(le(bytes, 34, 2));
    wav.data_bytes = le(bytes, 40, 4);
    // Both sizes must match the file: 100 bytes in all need 92 at byte 4 and 56 at byte 40. A WAV
    // written to a pipe with unknown sizes is therefore not valid here, though the other fields
    // and `data` are still filled.
    wav.valid = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
                bytes.compare(36, 4, "data") == 0 && le(bytes, 4, 4) == bytes.size() - 8 &&
                wav.data_bytes == bytes.size() - 44 && le(bytes, 20, 2) == 1;
    wav.data = bytes.substr(44);
    return wav;
}

std::vector<nlohmann::json> read_manifest(const std::string& file)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

bool all_silent(const WavHeader& wav)
{
    // 8-bit WAV samples are unsigned with their middle at 128; 16-bit ones are signed, so both
    // bytes of a zero are 0. Empty data counts as silent.
    const char zero = wav.bits == 8 ? static_cast<char>(128) : 0;
    return wav.data.find_first_not_of(zero) == std::string::npos;
}

std::string sha256_of_file(const std::string& path)
{
    const std::string bytes = read_file(path);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    char hex[2 * SHA256_DIGEST_SIZE + 1];
    for (int i = 0; i < SHA256_DIGEST_SIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

RenderCli::RenderCli()
{
    // The order matters: the patch set goes into the new directory, and write_ini() needs the
    // paths of both.
    patches_ = dir_.file("patches");
    std::filesystem::create_directory(patches_);
    config_ = write_test_patch_set(patches_);
    ini_ = dir_.file("test.ini");
    write_ini();
}

void RenderCli::write_ini(const std::string& main_lines, const std::string& waveout_lines) const
{
    // `main_lines` must end with a newline unless it is empty, as [waveout] follows it directly.
    // PlayRate gives runs without --rate their 22050 Hz.
    dir_.write("test.ini", "[Orvastel]\nPatchPath=" + patches_ + "\nPatchConfig=" + config_ + "\n" + main_lines +
                               "[waveout]\nPlayRate=22050\nEnvelopeRate=1225\n" + waveout_lines);
}

std::string RenderCli::write_song(const std::string& name, int32_t transpose) const
{
    // The drums do not follow `transpose`, because on channel 9 a key chooses the instrument and
    // not a pitch.
    MidiTrack piano, pad, drums;
    piano.program(0, 0, 0).note_on(0, 0, 60 + transpose, 100).note_on(0, 0, 64 + transpose, 90)
        .note_on(0, 0, 67 + transpose, 80).note_off(480, 0, 60 + transpose).note_off(0, 0, 64 + transpose)
        .note_off(0, 0, 67 + transpose).note_on(0, 0, 72 + transpose, 110).note_off(240, 0, 72 + transpose).end();
    pad.program(0, 1, 1).note_on(120, 1, 48 + transpose, 70).note_off(600, 1, 48 + transpose)
        .program(0, 2, 2).note_on(0, 2, 55 + transpose, 100).note_off(120, 2, 55 + transpose).end();
    drums.note_on(0, 9, 36, 120).note_off(240, 9, 36).note_on(0, 9, 38, 100).note_off(240, 9, 38).end();
    return dir_.write(name, midi_file(1, 480, {piano, pad, drums}));
}

RenderRun RenderCli::run(const std::vector<std::string>& args, bool with_ini, void (*prepare)()) const
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, "pipe failed"};
    std::vector<std::string> full;
    if (with_ini)
        full = {"--ini", ini_};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        exec_render(dir_.path().string(), full, fds[1], -1, prepare);
    }
    ::close(fds[1]);
    return collect_run(pid, fds[0]);
}

pid_t RenderCli::start(const std::vector<std::string>& args, const std::string& log, bool own_group, int input_fd) const
{
    // Opened before the child changes directory, so a relative `log` counts from the test's
    // directory and not from the renderer's.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> full = {"--ini", ini_};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_group)
            ::setpgid(0, 0);
        if (input_fd >= 0) {
            ::dup2(input_fd, STDIN_FILENO);
            ::close(input_fd);
        }
        exec_render(dir_.path().string(), full, fd);
    }
    if (own_group)
        ::setpgid(pid, pid);   // both sides, so the group exists whichever runs first
    ::close(fd);
    return pid;
}

PipedRun RenderCli::run_piped(const std::vector<std::string>& args, const std::string& input, int64_t keep_output) const
{
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
        return {-1, "", "pipe failed"};
    std::vector<std::string> full = {"--ini", ini_};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the renderer may hold the pipes' far ends: a reader left here would hide the close.
        ::dup2(in[0], STDIN_FILENO);
        for (const int fd : {in[0], in[1], out[0], err[0]})
            ::close(fd);
        exec_render(dir_.path().string(), full, out[1], err[1]);
    }
    for (const int fd : {in[0], out[1], err[1]})
        ::close(fd);
    ::signal(SIGPIPE, SIG_IGN);   // a renderer that refuses its input need not read it
    // A MIDI file fits a pipe's buffer; larger input would need a writer of its own.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return {-1, "", "input too large for the pipe"};
    ::close(in[1]);
    PipedRun result{-1, {}, {}};
    pollfd fds[2] = {{.fd = out[0], .events = POLLIN, .revents = 0}, {.fd = err[0], .events = POLLIN, .revents = 0}};
    int open_count = 2;
    char buffer[65536];
    // Both streams are read as poll reports them: reading one to its end first could block for
    // good, once the renderer had filled the other's pipe.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed stream has the descriptor -1, which poll passes over. Any event counts, as
            // a hang-up without data must also lead to the read that returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            std::string& text = i == 0 ? result.output : result.errors;
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
            // Counted after a read of up to 65536 bytes, so the result can hold more than
            // `keep_output`. Closing the end makes a later write of the renderer fail.
            const bool enough = i == 0 && keep_output >= 0 && static_cast<int64_t>(text.size()) >= keep_output;
            if (n <= 0 || enough) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    result.status = wait_status(pid);
    return result;
}

RenderRun RenderCli::run_on_terminal(const std::vector<std::string>& args, int columns,
                                     bool (*interrupt_when)(const std::string& output), int rows,
                                     const std::vector<std::string>& environment) const
{
    std::vector<std::string> full = {"--ini", ini_};
    full.insert(full.end(), args.begin(), args.end());
    int terminal = -1;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // The size is set before the program starts, so that it can find the right width from its
    // first line on. The child gets the terminal as all three standard descriptors.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0)
        return {-1, "forkpty failed"};
    if (pid == 0) {
        for (const std::string& entry : environment)
            ::putenv(const_cast<char*>(entry.c_str()));
        exec_render(dir_.path().string(), full, STDOUT_FILENO);
    }
    RenderRun result{-1, {}};
    char buffer[4096];
    ssize_t n;
    // The terminal reports an error (EIO) once the program and its workers have closed it.
    while ((n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            result.output.append(buffer, static_cast<size_t>(n));
        // Tested against all the output so far, so a mark split between two reads is still found.
        // Clearing the pointer keeps it to one SIGINT, and the loop goes on to collect what the
        // renderer writes while it stops.
        if (interrupt_when != nullptr && interrupt_when(result.output)) {
            ::kill(pid, SIGINT);
            interrupt_when = nullptr;
        }
    }
    ::close(terminal);
    result.status = wait_status(pid);
    return result;
}
