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
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_status(pid_);
        }
        for (const int fd : {master_, slave_})
            if (fd >= 0)
                ::close(fd);
    }

    // Starts the player with a new pseudo-terminal as its controlling terminal and
    // standard input, output and error.
    void start_on_terminal(const Args& args)
    {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
        std::vector<std::string> full = {ORVASTEL_RENDER_PATH, "--ini", ini_, "--play"};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : full)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        started_ = Clock::now();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            reset_signals_for_exec();
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(slave_, fd);
            ::close(master_);
            ::close(slave_);
            if (::chdir(dir_.path().c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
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
    int master_ = -1;
    int slave_ = -1;   // kept open here too, so that its mode can be read after the player ends
    termios before_{}, after_{};
    std::string output_;
    Clock::time_point started_;

private:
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

}  // namespace
