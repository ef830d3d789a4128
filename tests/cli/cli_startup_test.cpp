// Settings that could only give wrong output are refused before anything renders.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

using RenderStartup = RenderCli;

// Whether `pid` runs the renderer (past its exec, so none of the test's descriptors are
// left) and holds `file` open.
bool holds_open(pid_t pid, const std::string& file)
{
    std::error_code error;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (fs::read_symlink(proc + "/exe", error) != fs::canonical(ORVASTEL_RENDER_PATH, error))
        return false;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
        if (fs::read_symlink(entry.path(), error) == file)
            return true;
    }
    return false;
}

// A stop while the start-up reads its patch configuration (a FIFO that the test holds
// open and never writes, so the start-up waits until it is let go) ends the run as a
// stop, not as a bad configuration.
TEST_F(RenderStartup, AStopDuringStartUpEndsTheRunAsAStop)
{
    write_song("song.mid");
    const std::string config = path("endless.cfg");
    ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
    const int writer = ::open(config.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);   // a writer that stays
    ASSERT_GE(writer, 0);
    ProcessGuard render{start({"-c", config, "song.mid"}, path("log.txt"))};
    // Reading it, so its handlers are in place.
    bool reading = false;
    for (int i = 0; i < 30000 && !(reading = holds_open(render.pid, config)); ++i)
        ::usleep(2000);
    ASSERT_TRUE(reading) << read_file(path("log.txt"));
    ASSERT_EQ(::kill(render.pid, SIGTERM), 0);
    ::close(writer);   // a reader that goes on after the signal meets the end of the file
    int status = 0;
    ASSERT_EQ(::waitpid(render.pid, &status, 0), render.pid);
    render.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    const std::string log = read_file(path("log.txt"));
    EXPECT_FALSE(has(log, "patch configuration")) << log;
    EXPECT_FALSE(fs::exists(path("song.wav")));
}

TEST_F(RenderStartup, AnUnusablePatchConfigurationIsRefusedWithWhereAndWhy)
{
    write_song("song.mid");
    dir_.write("bad.cfg", "bank 0\n0 piano\nfoo bar\n");
    dir_.write("stale.ini", "[Orvastel]\nPatchPath=/stale-dir\nPatchConfig=gone.cfg\n");
    fs::create_directory(path("a-directory.cfg"));
    const struct {
        std::vector<std::string> args;
        bool with_ini;
        std::string message;
    } cases[] = {
        {{"-c", "nosuch.cfg"}, true, "patch configuration nosuch.cfg: not found (looked for as given, in " + patches_ + ")"},
        {{"-c", path("bad.cfg")}, true,
         "patch configuration " + path("bad.cfg") + ": line 3: neither a keyword nor a program number with a patch name (erc 41005)"},
        {{"-c", path("a-directory.cfg")}, true, "patch configuration " + path("a-directory.cfg") + ": Is a directory"},
        {{"--ini", path("stale.ini")}, false, "patch configuration gone.cfg: not found (looked for as given, in /stale-dir)"},
        {{"--default-instrument", "no-such-patch"}, true, "--default-instrument no-such-patch: the patch did not load"},
        {{"-c", "/dev/zero"}, true, "patch configuration /dev/zero: larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.push_back("song.mid");
        const RenderRun result = run(args, c.with_ini);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "orvastel-render: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(path("song.wav")));
    }
}

// An endless settings file is refused at its bound and named; the run goes on with the
// defaults, which here find no patch configuration.
TEST_F(RenderStartup, AnEndlessSettingsFileIsNamedWithItsBound)
{
    write_song("song.mid");
    const RenderRun result = run({"--ini", "/dev/zero", "song.mid"}, false);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output.rfind("orvastel-render: Unable to read /dev/zero: larger than 4 MiB\n", 0), 0u)
        << result.output;
    EXPECT_FALSE(fs::exists(path("song.wav")));
}

TEST_F(RenderStartup, DoubtfulSettingsWarnAndRender)
{
    write_song("song.mid");
    write_ini("DefaultInst=no-such-patch\n");
    const RenderRun result = run({"-P", path("missing-dir"), "song.mid"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(has(result.output, "orvastel-render: warning: -P " + path("missing-dir") + ": no such directory"))
        << result.output;
    EXPECT_TRUE(has(result.output, "orvastel-render: warning: the default instrument no-such-patch did not load"))
        << result.output;
    EXPECT_TRUE(read_wav(path("song.wav")).valid);
}

}  // namespace
