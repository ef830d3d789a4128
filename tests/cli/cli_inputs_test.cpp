// Inputs as a Unix tool takes them: outputs named by the input's stem, directories
// searched into a mirrored tree, and names opened only as given.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using RenderInputs = RenderCli;

TEST_F(RenderInputs, AnOutputIsNamedByTheInputsStem)
{
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"song.midi", "song.wav"}, {"song.mid", "song.wav"}, {"song.kar", "song.wav"}, {"song.rmi", "song.wav"},
        {"song", "song.wav"},      {"Song.MID", "Song.wav"}, {"my.song.mid", "my.song.wav"}, {"ab", "ab.wav"},
        {".mid", ".mid.wav"},      {"sub/tune.mid", "tune.wav"},
    };
    fs::create_directory(path("sub"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write_song(c.input);
        const std::string out = path("out-" + std::to_string(&c - cases));
        const RenderRun result = run({"-q", "-o", out, c.input});
        ASSERT_EQ(result.status, 0) << result.output;
        std::vector<std::string> written;
        for (const auto& entry : fs::directory_iterator(out))
            written.push_back(entry.path().filename());
        EXPECT_EQ(written, std::vector<std::string>{c.output});
        EXPECT_TRUE(read_wav(out + "/" + c.output).valid);
    }
    // Names that differ only in their extension are one output, rendered once.
    const RenderRun both = run({"song.mid", "song.midi"});
    EXPECT_EQ(both.status, 1);
    EXPECT_TRUE(has(both.output, "song.midi: song.mid already renders into song.wav")) << both.output;
}

TEST_F(RenderInputs, ADirectoryRendersIntoTheSameTreeUnderTheOutputDirectory)
{
    for (const char* name : {"coll/a", "coll/b/deep", "coll/c", "coll/empty"})
        fs::create_directories(path(name));
    write_song("coll/a/x.mid", 0);
    write_song("coll/b/x.mid", 4);
    write_song("coll/b/deep/y.MIDI", 7);
    write_song("coll/c/z.kar", 2);
    dir_.write("coll/notes.txt", "not a song");
    dir_.write("coll/c/cover.jpg", "not a song");
    fs::create_directory_symlink(path("coll"), path("coll/b/loop"));   // never followed
    fs::create_symlink(path("coll/a/x.mid"), path("coll/c/linked.mid"));
    const RenderRun result = run({"-j", "2", "--manifest", path("m.jsonl"), "-o", path("out"), "coll"});
    ASSERT_EQ(result.status, 0) << result.output;

    const struct {
        const char* input;
        const char* output;
    } expected[] = {
        {"coll/a/x.mid", "out/a/x.wav"}, {"coll/b/deep/y.MIDI", "out/b/deep/y.wav"}, {"coll/b/x.mid", "out/b/x.wav"},
        {"coll/c/linked.mid", "out/c/linked.wav"}, {"coll/c/z.kar", "out/c/z.wav"},
    };
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(path("out")))
        if (entry.is_regular_file())
            written.push_back(fs::relative(entry.path(), dir_.path()).string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> wanted;
    for (const auto& e : expected)
        wanted.push_back(e.output);
    EXPECT_EQ(written, wanted);

    // Each renders as the file alone would, and the two x.mid stay apart.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.input);
        const std::string alone = path("alone/") + fs::path(e.input).parent_path().string();
        ASSERT_EQ(run({"-q", "-o", alone, e.input}).status, 0);
        EXPECT_EQ(read_file(path(e.output)), read_file(alone + "/" + fs::path(e.output).filename().string()));
    }
    EXPECT_NE(read_file(path("out/a/x.wav")), read_file(path("out/b/x.wav")));
    EXPECT_EQ(read_file(path("out/a/x.wav")), read_file(path("out/c/linked.wav")));

    std::ifstream manifest(path("m.jsonl"));
    std::vector<std::string> inputs;
    for (std::string line; std::getline(manifest, line);)
        inputs.push_back(nlohmann::json::parse(line)["input"]);
    std::sort(inputs.begin(), inputs.end());
    ASSERT_EQ(inputs.size(), 5u);
    EXPECT_EQ(inputs[0], "coll/a/x.mid");

    // A folder that gives nothing (an unmounted share) is no success.
    const RenderRun empty = run({"coll/empty"});
    EXPECT_EQ(empty.status, 1) << empty.output;
    EXPECT_TRUE(has(empty.output, "orvastel-render: coll/empty: no MIDI files (.mid, .midi, .kar, .rmi) in it\n"))
        << empty.output;
}

TEST_F(RenderInputs, AnUnreadableFolderFailsAndTheRestRenders)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    fs::create_directories(path("coll/locked"));
    write_song("coll/ok.mid");
    write_song("coll/locked/hidden.mid");
    ::chmod(path("coll/locked").c_str(), 0);
    const RenderRun result = run({"-o", path("out"), "coll"});
    ::chmod(path("coll/locked").c_str(), 0755);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, "orvastel-render: coll/locked: Permission denied\n")) << result.output;
    EXPECT_TRUE(read_wav(path("out/ok.wav")).valid);
}

// A patch directory holds instruments: an input is a path, never looked up there.
TEST_F(RenderInputs, AMissingInputIsNotFoundEvenWhenAPatchDirectoryHoldsItsName)
{
    fs::create_directories(patches_ + "/sub");
    write_song("patches/tune.mid");
    write_song("patches/sub/deep.mid");
    fs::create_directory(path("extra"));
    write_song("extra/more.mid");
    const RenderRun result = run({"-P", path("extra"), "tune.mid", "sub/deep.mid", "more.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    for (const char* name : {"tune.mid", "sub/deep.mid", "more.mid"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(result.output, std::string(name) + ": not found\n")) << result.output;
    }
    for (const char* name : {"tune.wav", "deep.wav", "more.wav"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
}

}  // namespace
