// Settings that could only give wrong output are refused before anything renders.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

using RenderStartup = RenderCli;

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
