// Inputs as a Unix tool takes them: outputs named by the input's stem, directories
// searched into a mirrored tree, and names opened only as given.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using RenderInputs = RenderCli;

// In the renderer's child: a run that waits on something for a minute ends (SIGALRM)
// instead of hanging the suite, and root becomes nobody, whom permissions bind.
void bounded_as_user()
{
    ::alarm(60);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(125);
}

// A tree deeper than the path limit, removed through directory descriptors (no name
// of it fits a path).
void remove_tree_at(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* directory = ::fdopendir(fd);
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(directory)) {
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        }
        for (const std::string& inner : names) {
            if (::unlinkat(::dirfd(directory), inner.c_str(), 0) != 0)
                remove_tree_at(::dirfd(directory), inner.c_str());
        }
        ::closedir(directory);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

class SearchedInputs : public RenderCli {
protected:
    SearchedInputs()
    {
        // The renderer may run as nobody: it reads the settings and songs, writes "out".
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directory(path("out"));
        ::chmod(path("out").c_str(), 0777);
    }
    ~SearchedInputs() override
    {
        ::chmod(path("coll/unsearchable").c_str(), 0755);
        remove_tree_at(AT_FDCWD, path("coll/deep").c_str());
    }
};

// What the search cannot examine, and MIDI names on anything but a file, are each a
// failure line with the reason, never waited on; the rest of the tree renders.
TEST_F(SearchedInputs, EachEntryThatCannotBeExaminedOrIsNoFileIsOneFailure)
{
    fs::create_directories(path("coll/unsearchable"));
    write_song("coll/ok.mid");
    write_song("coll/unsearchable/hidden.mid");
    ASSERT_EQ(::mkfifo(path("coll/fifo.mid").c_str(), 0644), 0);
    fs::create_symlink("fifo.mid", path("coll/link.mid"));
    fs::create_symlink("/dev/null", path("coll/null.mid"));
    dir_.write("coll/fifo-notes.txt", "");   // no MIDI name: not looked at
    // Listed, but its entries cannot be looked up.
    ::chmod(path("coll/unsearchable").c_str(), 0444);
    // Levels of 250 characters: the full name passes 4095 bytes on the way down.
    fs::create_directory(path("coll/deep"));
    int level = ::open(path("coll/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string long_name(250, 'd');
    for (int depth = 0; depth < 18 && level >= 0; ++depth) {
        ASSERT_EQ(::mkdirat(level, long_name.c_str(), 0755), 0);
        const int inner = ::openat(level, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = inner;
    }
    ASSERT_GE(level, 0);
    ::close(::openat(level, "lost.mid", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(level);

    const RenderRun result = run({"-o", "out", "coll"}, true, bounded_as_user);
    EXPECT_EQ(result.status, 1) << result.output;
    for (const std::string line : {"orvastel-render: coll/fifo.mid: not a regular file\n",
                                   "orvastel-render: coll/link.mid: not a regular file\n",
                                   "orvastel-render: coll/null.mid: not a regular file\n",
                                   "orvastel-render: coll/unsearchable/hidden.mid: Permission denied\n"})
        EXPECT_TRUE(has(result.output, line)) << line << result.output;
    const size_t deep = result.output.find("orvastel-render: coll/deep/" + long_name + "/");
    ASSERT_NE(deep, std::string::npos) << result.output;
    const std::string deep_line = result.output.substr(deep, result.output.find('\n', deep) - deep);
    EXPECT_TRUE(deep_line.ends_with(": File name too long")) << deep_line;
    EXPECT_GT(deep_line.size(), 4095u);
    EXPECT_FALSE(has(result.output, "fifo-notes")) << result.output;
    EXPECT_TRUE(has(result.output, "1 file (1 rendered, 0 skipped, 0 failed)")) << result.output;
    EXPECT_TRUE(read_wav(path("out/ok.wav")).valid);
}

// Named inputs alike: a FIFO or a device, directly or through a link, is refused unopened.
TEST_F(SearchedInputs, ANamedFifoOrDeviceIsRefusedUnopened)
{
    write_song("ok.mid");
    ASSERT_EQ(::mkfifo(path("fifo.mid").c_str(), 0644), 0);
    fs::create_symlink("fifo.mid", path("link.mid"));
    fs::create_symlink("/dev/zero", path("zero.mid"));
    const RenderRun result =
        run({"-o", "out", "--manifest", "out/m.jsonl", "fifo.mid", "link.mid", "zero.mid", "ok.mid"}, true, bounded_as_user);
    EXPECT_EQ(result.status, 1) << result.output;
    std::map<std::string, std::string> results;
    for (const nlohmann::json& line : read_manifest(path("out/m.jsonl")))
        results[line["input"]] = line["result"];
    for (const std::string name : {"fifo.mid", "link.mid", "zero.mid"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(result.output, name + ": not a regular file\n")) << result.output;
        EXPECT_EQ(result.output.find(name), result.output.rfind(name)) << result.output;   // one line
        EXPECT_EQ(results[name], "not a regular file");
    }
    EXPECT_EQ(results["ok.mid"], "rendered");
}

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

TEST_F(SearchedInputs, AnUnreadableFolderFailsAndTheRestRenders)
{
    fs::create_directories(path("coll/locked"));
    write_song("coll/ok.mid");
    write_song("coll/locked/hidden.mid");
    ::chmod(path("coll/locked").c_str(), 0);
    const RenderRun result = run({"-o", path("out"), "coll"}, true, bounded_as_user);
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
