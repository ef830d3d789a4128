// Settings that could only give wrong output are refused before anything renders.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

using RenderStartup = RenderCli;

// A stop while the start-up reads its patch configuration (here a FIFO that never
// ends, so the start-up lasts until the test lets it go) ends the run as a stop, not as
// a bad configuration.
TEST_F(RenderStartup, AStopDuringStartUpEndsTheRunAsAStop)
{
    write_song("song.mid");
    ASSERT_EQ(::mkfifo(path("endless.cfg").c_str(), 0644), 0);
    ProcessGuard render{start({"-c", path("endless.cfg"), "song.mid"}, path("log.txt"))};
    // Opened for writing once the renderer reads it: its handlers are in place by then.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((writer = ::open(path("endless.cfg").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(writer, 0) << read_file(path("log.txt"));
    ASSERT_EQ(::write(writer, "bank 0\n", 7), 7);
    ASSERT_EQ(::kill(render.pid, SIGTERM), 0);
    // A reader that goes on after the signal meets the end of the file instead.
    ::close(writer);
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
