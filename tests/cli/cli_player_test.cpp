// orvastel-render --play on SDL's disk audio driver, which paces like a device: on a
// pseudo-terminal it is driven by its keys and by signals, and must leave the terminal
// in the mode it found; without one it plays without keys, and --save writes the
// bytes a render writes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// `seconds` long: a short note on every beat at 120 beats a minute, so that a test is
// over long before the song.
std::string long_song(int32_t seconds, int32_t key)
{
    MidiTrack track;
    track.program(0, 0, 0);
    for (int32_t beat = 0; beat < 2 * seconds; ++beat)
        track.note_on(beat == 0 ? 0 : 240, 0, key + beat % 12, 90).note_off(240, 0, key + beat % 12);
    return midi_file(0, 480, {track.end()});
}

bool same_mode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The heard time of a status line ("0:12 of 1:03"), in seconds; -1 before the song plays.
int32_t heard_seconds(const std::string& status)
{
    static const std::regex time(R"((\d+):(\d\d) of \d+:\d\d)");
    std::smatch m;
    if (!std::regex_search(status, m, time))
        return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

class PlayerCli : public RenderCli {
protected:
    PlayerCli()
    {
        // Each test its own file. Real-time pacing unless a test shortens it: keys
        // must find the song still playing, however slowly the machine runs.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path("played.raw").c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");
    }
    ~PlayerCli() override
    {
        if (job_ > 0)
            ::kill(-job_, SIGKILL);   // a grandchild: its shell below cannot reap it once killed
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_status(pid_);
        }
        for (const int fd : {master_, slave_, job_commands_, job_events_})
            if (fd >= 0)
                ::close(fd);
    }

    // Starts the player with a new pseudo-terminal of `columns` as its controlling
    // terminal and standard input, output and error.
    void start_on_terminal(const Args& args, int columns = 80)
    {
        winsize size{};
        size.ws_row = 50;
        size.ws_col = static_cast<unsigned short>(columns);
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
        ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
        std::vector<char*> argv = player_argv(args);
        started_ = Clock::now();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            reset_signals_for_exec();
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            ::close(master_);
            exec_on_terminal(argv);
        }
    }

    // In the child: the terminal as standard input, output and error, the test's
    // directory as the working one, then the player.
    [[noreturn]] void exec_on_terminal(std::vector<char*>& argv)
    {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(slave_, fd);
        ::close(slave_);
        if (::chdir(dir_.path().c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // The player's command line for execv; the strings live in command_line_.
    std::vector<char*> player_argv(const Args& args)
    {
        command_line_ = {ORVASTEL_RENDER_PATH, "--ini", ini_, "--play"};
        command_line_.insert(command_line_.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : command_line_)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return argv;
    }

    // Starts the player as a job of a small shell that leads the terminal's session,
    // so that its process group is not orphaned and the system stops it on SIGTSTP.
    // The shell takes the terminal back when the job stops and does what job_command
    // asks; pid_ is the shell, which ends with the player's status; job_ the player.
    void start_as_job(const Args& args, bool foreground)
    {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
        int commands[2], events[2], go[2];
        ASSERT_EQ(::pipe(commands), 0);
        ASSERT_EQ(::pipe(events), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::vector<char*> argv = player_argv(args);
        started_ = Clock::now();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            reset_signals_for_exec();
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            ::signal(SIGTTOU, SIG_IGN);   // a shell gives the terminal away from the background
            ::close(commands[1]);
            ::close(events[0]);
            const pid_t job = ::fork();
            if (job == 0) {
                ::signal(SIGTTOU, SIG_DFL);
                ::setpgid(0, 0);
                char byte;
                if (::read(go[0], &byte, 1) != 1)   // the terminal is given first
                    ::_exit(125);
                for (const int fd : {master_, commands[0], events[1], go[0], go[1]})
                    ::close(fd);
                exec_on_terminal(argv);
            }
            ::setpgid(job, job);
            if (foreground)
                ::tcsetpgrp(slave_, job);
            [[maybe_unused]] ssize_t n = ::write(go[1], "g", 1);
            n = ::write(events[1], &job, sizeof job);
            for (;;) {
                pollfd watched = {.fd = commands[0], .events = POLLIN, .revents = 0};
                if (::poll(&watched, 1, 20) > 0) {
                    char command = 0;
                    if (::read(commands[0], &command, 1) == 1) {
                        if (command == 'f')
                            ::tcsetpgrp(slave_, job);
                        if (command == 'f' || command == 'b')
                            ::kill(-job, SIGCONT);
                        if (command == 'c')   // as a shell puts back its own settings
                            ::tcsetattr(slave_, TCSANOW, &before_);
                    }
                }
                int status = 0;
                const pid_t changed = ::waitpid(job, &status, WNOHANG | WUNTRACED | WCONTINUED);
                if (changed != job)
                    continue;
                if (WIFSTOPPED(status)) {
                    ::tcsetpgrp(slave_, ::getpgrp());
                    n = ::write(events[1], "S", 1);
                } else if (WIFCONTINUED(status)) {
                    n = ::write(events[1], "C", 1);
                } else {
                    ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
                }
            }
        }
        ::close(commands[0]);
        ::close(events[1]);
        ::close(go[0]);
        ::close(go[1]);
        job_commands_ = commands[1];
        job_events_ = events[0];
        ASSERT_EQ(::read(job_events_, &job_, sizeof job_), static_cast<ssize_t>(sizeof job_));
    }

    void job_command(char command) { ASSERT_EQ(::write(job_commands_, &command, 1), 1); }

    // Reads the player's output until the shell tells of `event` ('S' stopped,
    // 'C' continued); false when it did not within `seconds`.
    bool wait_for_job(char event, double seconds = 60)
    {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            pollfd watched = {.fd = job_events_, .events = POLLIN, .revents = 0};
            if (::poll(&watched, 1, 0) > 0) {
                char got = 0;
                if (::read(job_events_, &got, 1) == 1 && got == event)
                    return true;
            }
            read_some(50);
        }
        return false;
    }

    // The status line drawn last (each is drawn as "\r" TEXT "\033[K").
    std::string status() const
    {
        const std::string end = "\033[K";
        size_t at = output_.size();
        while (at != std::string::npos && at > 0) {
            const size_t stop = output_.rfind(end, at - 1);
            if (stop == std::string::npos)
                return "";
            const size_t start = output_.rfind('\r', stop);
            if (start != std::string::npos && stop > start + 1)
                return output_.substr(start + 1, stop - start - 1);
            at = start;
        }
        return "";
    }

    // Reads what the player writes until `done` holds for its status line; false when
    // the player ended first or `seconds` passed (generous: the machine may be loaded).
    bool wait_for(const std::function<bool(const std::string&)>& done, double seconds = 60)
    {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            if (done(status()))
                return true;
            if (!read_some(100))
                return done(status());
        }
        return done(status());
    }

    // Reads for a while without waiting for anything: for what must not change.
    void read_for(double seconds)
    {
        wait_for([](const std::string&) { return false; }, seconds);
    }

    void press(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

    // Waits for the player to end (killing it after a minute) and takes the terminal's
    // mode as it left it; its exit status.
    int finish()
    {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end)
            read_some(50);
        if (ended == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        while (read_some(0)) {
        }
        EXPECT_EQ(::tcgetattr(slave_, &after_), 0);
        return ended == 0 ? -1 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    // Plays without a terminal: standard input from /dev/null, the output collected.
    RenderRun run_without_terminal(const Args& args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {-1, "pipe failed"};
        std::vector<std::string> full = {ORVASTEL_RENDER_PATH, "--ini", ini_};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : full)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            reset_signals_for_exec();
            const int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, STDIN_FILENO);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            if (::chdir(dir_.path().c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        return collect_run(pid, fds[0]);
    }

    pid_t pid_ = -1;
    std::vector<std::string> command_line_;
    pid_t job_ = -1;            // the player, when pid_ is the shell of start_as_job
    int job_commands_ = -1;
    int job_events_ = -1;
    int master_ = -1;
    int slave_ = -1;   // kept open here too, so that its mode can be read after the player ends
    termios before_{}, after_{};
    std::string output_;
    Clock::time_point started_;

    // False once the player has ended and nothing more was read.
    bool read_some(int timeout_ms)
    {
        pollfd watched = {.fd = master_, .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, timeout_ms) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                output_.append(buffer, static_cast<size_t>(n));
                return true;
            }
        }
        siginfo_t info{};
        return pid_ > 0 && !(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == pid_);
    }
};

auto playing_from(int32_t seconds)
{
    return [seconds](const std::string& s) { return heard_seconds(s) >= seconds; };
}

TEST_F(PlayerCli, PauseHoldsThePositionAndTheLevelKeysChangeIt)
{
    dir_.write("song.mid", long_song(60, 48));
    start_on_terminal({"-r", "22050", "song.mid"});
    ASSERT_TRUE(wait_for(playing_from(1))) << output_;
    EXPECT_TRUE(has(status(), "song.mid")) << status();
    EXPECT_TRUE(has(status(), "of 0:59")) << status();   // the last note ends a quarter beat early

    press("+");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "volume 80%"); })) << status();

    press(" ");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "paused"); })) << status();
    // What was queued plays out (about a second, longer on a busy machine): wait until
    // the position has stood for two seconds, then it holds.
    int32_t held = heard_seconds(status());
    for (auto since = Clock::now(); Clock::now() - since < std::chrono::seconds(2);) {
        ASSERT_LT(seconds_since_start(), 120) << status();
        read_for(0.2);
        if (heard_seconds(status()) != held) {
            held = heard_seconds(status());
            since = Clock::now();
        }
    }
    read_for(3);
    EXPECT_TRUE(has(status(), "paused")) << status();
    EXPECT_EQ(heard_seconds(status()), held) << status();

    press(" ");
    ASSERT_TRUE(wait_for([held](const std::string& s) { return !has(s, "paused") && heard_seconds(s) > held; }))
        << status();
    press("--");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "volume 60%"); })) << status();

    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
}

TEST_F(PlayerCli, NextMovesToTheNextFile)
{
    dir_.write("a.mid", long_song(60, 48));
    dir_.write("b.mid", long_song(60, 55));
    start_on_terminal({"-r", "22050", "a.mid", "b.mid"});
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "[1/2] a.mid") && heard_seconds(s) >= 1; }))
        << output_;
    press("n");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "[2/2] b.mid") && heard_seconds(s) >= 0; }))
        << status();
    EXPECT_LT(heard_seconds(status()), 10) << status();   // from the start of b.mid

    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
}

TEST_F(PlayerCli, ArrowsMoveTheTime)
{
    dir_.write("song.mid", long_song(60, 48));
    start_on_terminal({"-r", "22050", "song.mid"});
    ASSERT_TRUE(wait_for(playing_from(1))) << output_;
    // Five skips of three seconds, in both encodings of the arrow: the time shown then
    // runs well ahead of the wall clock since the keys, which a device playing in real
    // time never does, however slowly it was started.
    const double pressed_at = seconds_since_start();
    const int32_t heard_then = heard_seconds(status());
    press("\x1b[C\x1bOC\x1b[C\x1bOC\x1b[C");
    ASSERT_TRUE(wait_for([&](const std::string& s) {
        return heard_seconds(s) - heard_then - (seconds_since_start() - pressed_at) >= 8;
    })) << status();
    const int32_t ahead = heard_seconds(status());
    press("\x1b[D\x1bOD\x1b[D");
    ASSERT_TRUE(wait_for([ahead](const std::string& s) { return heard_seconds(s) >= 0 && heard_seconds(s) <= ahead - 5; }))
        << status();

    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
}

struct StopCase {
    const char* name;
    bool paused_first;
    const char* key;   // sent to the terminal, or null for the signal
    int signal;
    int exit_status;
};

TEST_F(PlayerCli, EveryWayOfStoppingRestoresTheTerminal)
{
    const StopCase cases[] = {
        {"q", false, "q", 0, 0},
        {"q while paused", true, "q", 0, 0},
        {"Ctrl-C read as a key", false, "\x03", 0, 130},
        {"SIGINT", false, nullptr, SIGINT, 130},
        {"SIGTERM while paused", true, nullptr, SIGTERM, 143},
    };
    dir_.write("song.mid", long_song(60, 48));
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        for (int* fd : {&master_, &slave_}) {
            ::close(*fd);
            *fd = -1;
        }
        start_on_terminal({"-r", "22050", "song.mid"});
        ASSERT_TRUE(wait_for(playing_from(0))) << output_;
        if (c.paused_first) {
            press(" ");
            ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "paused"); })) << status();
        }
        if (c.key != nullptr)
            press(c.key);
        else
            ::kill(pid_, c.signal);
        EXPECT_EQ(finish(), c.exit_status) << output_;
        EXPECT_TRUE(same_mode(before_, after_));
        // The status line is cleared on the way out.
        EXPECT_EQ(output_.substr(output_.size() - 4), "\r\033[K") << output_;
    }
}

struct EndCase {
    const char* name;
    const char* audio_driver;
    Args args;
    int exit_status;
    bool status_line;
};

TEST_F(PlayerCli, EndingWithoutAKeyRestoresTheTerminal)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);   // the song's pace does not matter here
    write_song("song.mid");
    const EndCase cases[] = {
        {"the list played to its end", "disk", {"song.mid"}, 0, true},
        {"with -q", "disk", {"-q", "song.mid"}, 0, false},
        {"no audio device", "no-such-audio-driver", {"song.mid"}, 1, false},
        {"no file found", "disk", {"missing.mid"}, 1, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SDL_AUDIODRIVER", c.audio_driver, 1);
        output_.clear();
        for (int* fd : {&master_, &slave_}) {
            ::close(*fd);
            *fd = -1;
        }
        start_on_terminal(c.args);
        EXPECT_EQ(finish(), c.exit_status) << output_;
        EXPECT_TRUE(same_mode(before_, after_));
        EXPECT_EQ(has(output_, "\033[K"), c.status_line) << output_;
        EXPECT_EQ(has(output_, "keys: space pause"), c.status_line) << output_;
    }
}

struct SaveCase {
    const char* name;
    Args format;
};

TEST_F(PlayerCli, SaveWithoutAnyKeyWritesWhatARenderWrites)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);   // the pace does not matter here
    write_song("song.mid");
    write_song("other.mid", 5);   // the second starts from the state the first did
    const SaveCase cases[] = {
        {"16-bit stereo", {"-r", "22050", "--envelope-rate", "1225"}},
        {"8-bit mono", {"-r", "11025", "--mono", "--8bit", "--envelope-rate", "1225"}},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string played = path(std::string("played-") + c.name), rendered = path(std::string("rendered-") + c.name);
        fs::create_directory(played);
        fs::create_directory(rendered);
        Args play = {"--play", "--save", "-o", played};
        play.insert(play.end(), c.format.begin(), c.format.end());
        play.insert(play.end(), {"song.mid", "other.mid"});
        const RenderRun run_result = run_without_terminal(play);
        ASSERT_EQ(run_result.status, 0) << run_result.output;
        Args render = {"-q", "-o", rendered};
        render.insert(render.end(), c.format.begin(), c.format.end());
        render.insert(render.end(), {"song.mid", "other.mid"});
        ASSERT_EQ(run(render).status, 0);

        for (const std::string name : {"/song.wav", "/other.wav"}) {
            SCOPED_TRACE(name);
            const WavHeader wav = read_wav(played + name);
            ASSERT_TRUE(wav.valid);
            EXPECT_EQ(wav.rate, std::stoi(c.format[1]));
            EXPECT_FALSE(all_silent(wav));
            EXPECT_EQ(sha256_of_file(played + name), sha256_of_file(rendered + name));
            EXPECT_FALSE(fs::exists(played + name + ".part"));
        }
        EXPECT_NE(sha256_of_file(played + "/song.wav"), sha256_of_file(played + "/other.wav"));
        // Without a terminal it plays without keys and says what it plays.
        EXPECT_TRUE(has(run_result.output, "song.mid: playing, 0:0")) << run_result.output;
        EXPECT_TRUE(has(run_result.output, "other.mid: playing, 0:0")) << run_result.output;
        EXPECT_FALSE(has(run_result.output, "keys:")) << run_result.output;
    }
}

// A directory plays its MIDI files in sorted order, and saves them into the tree a
// render of it writes.
TEST_F(PlayerCli, ADirectoryPlaysAndSavesAsARenderOfItWrites)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    fs::create_directories(path("set/sub"));
    write_song("set/b.mid");
    write_song("set/sub/a.mid", 3);
    const RenderRun played =
        run_without_terminal({"--play", "--save", "-r", "22050", "--envelope-rate", "1225", "-o", path("played"), "set"});
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_LT(played.output.find("set/b.mid: playing"), played.output.find("set/sub/a.mid: playing")) << played.output;
    ASSERT_EQ(run({"-q", "-r", "22050", "--envelope-rate", "1225", "-o", path("rendered"), "set"}).status, 0);
    for (const std::string name : {"/b.wav", "/sub/a.wav"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(read_wav(path("played") + name).valid);
        EXPECT_EQ(sha256_of_file(path("played") + name), sha256_of_file(path("rendered") + name));
    }
}

TEST_F(PlayerCli, FilesThatCannotPlayAreToldAndTheOthersPlayAndSave)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    write_song("song.mid");
    dir_.write("junk.mid", "this is not a MIDI file");
    const std::string out = path("out");
    fs::create_directory(out);
    const RenderRun result = run_without_terminal({"--play", "--save", "-o", out, "missing.mid", "junk.mid", "song.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, "missing.mid: not found")) << result.output;
    EXPECT_TRUE(has(result.output, "song.mid: playing")) << result.output;
    const WavHeader wav = read_wav(out + "/song.wav");
    EXPECT_TRUE(wav.valid);
    // The settings file has no [winaudio] keys: their defaults, not [waveout]'s 22050 Hz.
    EXPECT_EQ(wav.rate, 16000);
    for (const char* name : {"missing.wav", "missing.wav.part", "junk.wav", "junk.wav.part"})
        EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
}

TEST_F(PlayerCli, WithoutAnAudioDeviceNothingElseIsDone)
{
    setenv("SDL_AUDIODRIVER", "no-such-audio-driver", 1);
    write_song("song.mid");
    const std::string out = path("out");
    fs::create_directory(out);
    const RenderRun result = run_without_terminal({"--play", "--save", "-o", out, "song.mid", "song.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, "orvastel-render: No audio devices present!\n")) << result.output;
    EXPECT_FALSE(has(result.output, "playing")) << result.output;
    EXPECT_TRUE(fs::is_empty(out));   // the WAV file opened first is gone again
}

// SDL's disk driver gives a device up when its file takes no more bytes, as a sound
// server's end does: the song ends as a stop does, nothing more plays, and the run fails.
TEST_F(PlayerCli, ADeviceLostInASongIsToldAndEndsThePlay)
{
    setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
    write_song("a.mid");
    write_song("b.mid", 3);
    const std::string out = path("out");
    fs::create_directory(out);
    const RenderRun result = run_without_terminal({"--play", "--save", "-o", out, "a.mid", "b.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, "a.mid: Unable to Open Audio Device\n")) << result.output;
    EXPECT_TRUE(has(result.output, "a.mid: audio device lost: the audio system closed it\n")) << result.output;
    EXPECT_FALSE(has(result.output, "b.mid")) << result.output;
    EXPECT_FALSE(fs::exists(out + "/a.wav"));
    EXPECT_FALSE(fs::exists(out + "/b.wav.part"));
}

// The files a render refuses get the render's own line in a list that plays on.
TEST_F(PlayerCli, FilesThatCannotPlayGetTheLineARenderGives)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    const std::string song = write_song("song.mid");
    const std::string whole = read_file(song);
    dir_.write("cut.mid", whole.substr(0, whole.size() - 9));   // the last track ends early
    dir_.write("header.mid", whole.substr(0, 14));              // a header and no track
    dir_.write("empty.mid", "");
    const Args names = {"cut.mid", "header.mid", "empty.mid", "song.mid"};
    const RenderRun rendered = run([&] {
        Args args = {"-q", "-j", "1", "-o", path("rendered")};
        args.insert(args.end(), names.begin(), names.end());
        return args;
    }());
    ASSERT_EQ(rendered.status, 1) << rendered.output;

    start_on_terminal(names);
    EXPECT_EQ(finish(), 1) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
    const std::string played = std::regex_replace(output_, std::regex("\r"), "");
    for (const std::string name : {"cut.mid", "header.mid", "empty.mid"}) {
        SCOPED_TRACE(name);
        const size_t at = rendered.output.find(name + ": ");
        ASSERT_NE(at, std::string::npos) << rendered.output;
        const std::string line = rendered.output.substr(at, rendered.output.find('\n', at) + 1 - at);
        EXPECT_TRUE(has(played, line)) << line << played;
    }
    EXPECT_TRUE(has(rendered.output, "cut.mid: damaged MIDI file: track 3 of 3 ends early")) << rendered.output;
    EXPECT_TRUE(has(rendered.output, "empty.mid: not a MIDI file")) << rendered.output;
    EXPECT_TRUE(has(output_, "[4/4] song.mid  0:0")) << output_;   // the list went on
}

// Columns of a status line (one per UTF-8 character).
size_t columns_of(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST_F(PlayerCli, TheStatusLineKeepsItsFiguresAndShortensTheName)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    fs::create_directories(path("a-folder-with-a-long-name/and-another-one"));
    dir_.write("a-folder-with-a-long-name/and-another-one/song.mid", long_song(60, 48));
    const std::string name = path("a-folder-with-a-long-name/and-another-one/song.mid");
    ASSERT_GT(name.size(), 60u);
    start_on_terminal({"-r", "22050", name}, 80);
    ASSERT_TRUE(wait_for(playing_from(1))) << output_;
    press(" ");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "paused"); })) << status();

    struct Width {
        int columns;
        const char* name_shown;   // how the name ends, after the ellipsis
        const char* volume;
    };
    // A change of width is followed without a key.
    for (const Width& w : {Width{80, "/and-another-one/song.mid", "  volume 70%"}, Width{40, "/song.mid", " vol 70%"}}) {
        SCOPED_TRACE(w.columns);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = static_cast<unsigned short>(w.columns);
        ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
        ASSERT_TRUE(wait_for([&](const std::string& s) { return has(s, "paused") && columns_of(s) < 80 && has(s, w.volume); }))
            << status();
        const std::string line = status();
        EXPECT_LT(columns_of(line), static_cast<size_t>(w.columns)) << line;
        EXPECT_EQ(line.rfind("\u2026", 0), 0u) << line;
        EXPECT_TRUE(has(line, std::string(w.name_shown) + " ")) << line;
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(\d+:\d\d of 0:59)"))) << line;
        EXPECT_TRUE(line.ends_with(" paused")) << line;
    }
    // However narrow, the time stays: the name, the level and "paused" go first.
    for (const auto& [columns, shown] : {std::pair{17, R"(\d:\d\d/0:59 paused)"}, std::pair{12, R"(\d:\d\d/0:59)"},
                                         std::pair{7, R"(\d:\d\d)"}}) {
        SCOPED_TRACE(columns);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = static_cast<unsigned short>(columns);
        ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
        const std::regex expected(shown);
        EXPECT_TRUE(wait_for([&](const std::string& s) { return std::regex_match(s, expected); })) << status();
    }
    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    // The key help fits 80 columns.
    const std::string lines = std::regex_replace(output_, std::regex("\r"), "");
    for (size_t at = lines.find("keys:"); at != std::string::npos; at = lines.find("keys:", at + 1)) {
        const size_t begin = lines.rfind('\n', at) == std::string::npos ? 0 : lines.rfind('\n', at) + 1;
        EXPECT_LT(lines.find('\n', at) - begin, 80u) << lines;
    }
}

TEST_F(PlayerCli, TheTimeHeardNeverPassesTheTotal)
{
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    write_song("song.mid");   // its last notes ring on after the song's length
    start_on_terminal({"song.mid"});
    EXPECT_EQ(finish(), 0) << output_;
    static const std::regex time(R"((\d+):(\d\d) of (\d+):(\d\d))");
    int32_t lines = 0;
    for (auto m = std::sregex_iterator(output_.begin(), output_.end(), time); m != std::sregex_iterator(); ++m, ++lines)
        EXPECT_LE(std::stoi((*m)[1]) * 60 + std::stoi((*m)[2]), std::stoi((*m)[3]) * 60 + std::stoi((*m)[4])) << m->str();
    EXPECT_GT(lines, 0) << output_;
}

// Ctrl-Z (a byte in key mode), SIGTSTP and a SIGSTOP from outside each stop the
// player; brought back with fg it takes keys without Enter.
TEST_F(PlayerCli, SuspendedAndBroughtBackItTakesKeysAgain)
{
    dir_.write("song.mid", long_song(120, 48));
    start_as_job({"-r", "22050", "song.mid"}, true);
    ASSERT_TRUE(wait_for(playing_from(0))) << output_;

    struct Suspension {
        const char* name;
        const char* key;    // or null for the signal
        int signal;
        bool restored;      // the player put the terminal back before it stopped
        const char* volume_after;
    };
    const Suspension cases[] = {
        {"Ctrl-Z", "\x1a", 0, true, "volume 80%"},
        {"SIGTSTP", nullptr, SIGTSTP, true, "volume 90%"},
        {"SIGSTOP, then the shell puts its settings back", nullptr, SIGSTOP, false, "volume 100%"},
    };
    for (const Suspension& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key != nullptr)
            press(c.key);
        else
            ::kill(job_, c.signal);
        ASSERT_TRUE(wait_for_job('S')) << output_;
        termios stopped{};
        ASSERT_EQ(::tcgetattr(slave_, &stopped), 0);
        EXPECT_EQ(same_mode(before_, stopped), c.restored);
        if (c.restored)
            EXPECT_TRUE(output_.ends_with("\r\033[K")) << output_;   // no status line while stopped
        else
            job_command('c');
        const size_t before_fg = output_.size();
        job_command('f');
        ASSERT_TRUE(wait_for_job('C')) << output_;
        ASSERT_TRUE(wait_for([&](const std::string&) { return output_.find("\033[K", before_fg) != std::string::npos; }))
            << output_;
        press("+");   // no Enter: it only arrives in key mode
        ASSERT_TRUE(wait_for([&](const std::string& s) { return has(s, c.volume_after); })) << status();
        termios playing{};
        ASSERT_EQ(::tcgetattr(slave_, &playing), 0);
        EXPECT_EQ(playing.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
}

TEST_F(PlayerCli, InTheBackgroundItReadsNoKeysUntilBroughtBack)
{
    dir_.write("song.mid", long_song(120, 48));
    start_as_job({"-r", "22050", "song.mid"}, false);
    const std::string told = "orvastel-render: in the background: no keys until it is in the foreground again (fg)";
    ASSERT_TRUE(wait_for([&](const std::string& s) { return has(output_, told) && heard_seconds(s) >= 1; })) << output_;
    termios meanwhile{};
    ASSERT_EQ(::tcgetattr(slave_, &meanwhile), 0);
    EXPECT_TRUE(same_mode(before_, meanwhile));   // the shell's terminal, untouched
    EXPECT_FALSE(has(output_, "keys: space"));

    job_command('f');
    ASSERT_TRUE(wait_for([&](const std::string&) { return has(output_, "keys: space"); })) << output_;
    press("+");
    ASSERT_TRUE(wait_for([](const std::string& s) { return has(s, "volume 80%"); })) << status();
    press("q");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(same_mode(before_, after_));
    EXPECT_EQ(output_.find(told), output_.rfind(told)) << output_;   // said once
}

// A song that a key changed is no render: it is kept apart from the render's name, so
// that a later --skip-existing run renders the song; p on the first file starts it
// again and saves it whole.
TEST_F(PlayerCli, SaveKeepsASongAKeyChangedApart)
{
    setenv("SDL_DISKAUDIODELAY", "10", 1);   // a few times real time: keys still find it playing
    dir_.write("song.mid", long_song(30, 48));
    const std::string out = path("out");
    fs::create_directory(out);
    ASSERT_EQ(run({"-q", "-r", "22050", "--envelope-rate", "1225", "-o", path("rendered"), "song.mid"}).status, 0);

    start_on_terminal({"--save", "-r", "22050", "--envelope-rate", "1225", "-o", out, "song.mid"});
    ASSERT_TRUE(wait_for(playing_from(1))) << output_;
    press("+");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(has(output_, "song.mid: changed by a seek or the volume keys, so not saved as its render: what was "
                             "played is in " + out + "/song.changed.wav")) << output_;
    const WavHeader changed = read_wav(out + "/song.changed.wav");
    EXPECT_TRUE(changed.valid);
    EXPECT_FALSE(fs::exists(out + "/song.wav"));
    EXPECT_FALSE(fs::exists(out + "/song.wav.part"));
    const RenderRun skipping = run({"-r", "22050", "--envelope-rate", "1225", "-o", out, "--skip-existing", "song.mid"});
    EXPECT_EQ(skipping.status, 0) << skipping.output;
    EXPECT_EQ(sha256_of_file(out + "/song.wav"), sha256_of_file(path("rendered/song.wav")));
    EXPECT_EQ(read_wav(out + "/song.changed.wav").data, changed.data);
    fs::remove(out + "/song.wav");

    output_.clear();
    for (int* fd : {&master_, &slave_}) {
        ::close(*fd);
        *fd = -1;
    }
    start_on_terminal({"--save", "-r", "22050", "--envelope-rate", "1225", "-o", out, "song.mid"});
    ASSERT_TRUE(wait_for(playing_from(1))) << output_;
    press("p");
    EXPECT_EQ(finish(), 0) << output_;
    EXPECT_TRUE(has(output_, "song.mid: the first file: playing it again from the start, and saving it anew")) << output_;
    EXPECT_FALSE(has(output_, "cut short")) << output_;
    EXPECT_EQ(sha256_of_file(out + "/song.wav"), sha256_of_file(path("rendered/song.wav")));
}

struct UnderrunCase {
    const char* name;
    Args args;
    bool told;
    int exit_status;
};

// A device that never waits (no pacing) runs dry between blocks of a song that takes
// the engine many voices and the reverb: the song ends with the line, which counts in
// the status only when asked.
TEST_F(PlayerCli, UnderrunsAreToldAndFailTheRunOnlyWhenAsked)
{
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    dir_.write("song.mid", endless_song(0, false));
    const UnderrunCase cases[] = {
        {"told", {}, true, 0},
        {"counted", {"--fail-on-underrun"}, true, 1},
        {"quiet", {"-q"}, false, 0},
        {"quiet but counted", {"-q", "--fail-on-underrun"}, true, 1},
    };
    static const std::regex line(R"(song\.mid: [1-9]\d* underruns?, \d+\.\d s of silence\n)");
    for (const UnderrunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"--play", "-r", "44100", "--voices", "128", "--reverb"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("song.mid");
        const RenderRun result = run_without_terminal(args);
        EXPECT_EQ(result.status, c.exit_status) << result.output;
        EXPECT_EQ(std::regex_search(result.output, line), c.told) << result.output;
    }
}

}  // namespace
