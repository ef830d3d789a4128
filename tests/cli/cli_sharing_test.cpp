// Runs that meet in one output directory: a partial file belongs to one live run at a
// time, so every final file is one whole render and every hash is of what its run wrote;
// a partial file nobody holds any more is taken over; a name too long for ".part" gets a
// shorter partial name that the same rules cover.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "output/partial_file.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;

// Holds an exclusive lock on a file as a live run holds its partial file.
class HeldFile {
public:
    explicit HeldFile(const std::string& file, const std::string& bytes = "held")
    {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd_, 0) << file;
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldFile() { release(); }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::vector<std::string> names_in(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using RenderSharing = RenderCli;

// A stereo and a mono run of the same nine songs into one directory at once, a few
// rounds: whichever run renders a file renders it whole, the other is told it is being
// written or was written since it began (and fails), or renders it after when it listed
// its files after the first had finished that one. Each "rendered" line's hash is that of its own
// run's whole render, and the file left is the render of a run that says so.
TEST_F(RenderSharing, TwoRunsIntoOneDirectoryLeaveWholeRendersWithTrueHashes)
{
    Args songs;
    for (int i = 0; i < 9; ++i) {
        const std::string name = "s" + std::to_string(i) + ".mid";
        write_song(name, i);
        songs.push_back(name);
    }
    const Args settings[2] = {{"--stereo"}, {"--mono"}};
    std::map<std::string, std::string> reference[2];   // song's output -> sha256 of that run's whole render
    for (int run_index = 0; run_index < 2; ++run_index) {
        const std::string out = path("ref" + std::to_string(run_index));
        Args args = {"-q", "-o", out};
        args.insert(args.end(), settings[run_index].begin(), settings[run_index].end());
        args.insert(args.end(), songs.begin(), songs.end());
        ASSERT_EQ(run(args).status, 0);
        for (const std::string& name : names_in(out))
            reference[run_index][name] = sha256_of_file(out + "/" + name);
    }
    ASSERT_EQ(reference[0].size(), 9u);
    ASSERT_NE(reference[0]["s0.wav"], reference[1]["s0.wav"]);

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(path("out"));
        ProcessGuard runs[2] = {{-1}, {-1}};
        for (int run_index = 0; run_index < 2; ++run_index) {
            const std::string manifest = path("m" + std::to_string(run_index) + ".jsonl");
            fs::remove(manifest);
            Args args = {"-j", "2", "-o", path("out"), "--manifest", manifest};
            args.insert(args.end(), settings[run_index].begin(), settings[run_index].end());
            args.insert(args.end(), songs.begin(), songs.end());
            runs[run_index].pid = start(args, path("log" + std::to_string(run_index) + ".txt"));
        }
        for (int run_index = 0; run_index < 2; ++run_index) {
            const int status = runs[run_index].wait();
            const std::string log = read_file(path("log" + std::to_string(run_index) + ".txt"));
            const bool any_busy = has(log, " by another run");   // being written, or written since it began
            EXPECT_EQ(status, any_busy ? 1 : 0) << log;
        }

        EXPECT_EQ(names_in(path("out")).size(), 9u);   // no partial file is left
        std::map<std::string, std::string> rendered[2];   // output -> the hash its run's line gives
        for (int run_index = 0; run_index < 2; ++run_index) {
            const std::vector<json> lines = read_manifest(path("m" + std::to_string(run_index) + ".jsonl"));
            EXPECT_EQ(lines.size(), 9u);
            for (const json& line : lines) {
                const std::string output = fs::path(line["output"].get<std::string>()).filename();
                SCOPED_TRACE(output);
                if (line["result"] == "being written by another run")
                    continue;
                ASSERT_EQ(line["result"], "rendered") << line;
                EXPECT_EQ(line["sha256"], reference[run_index][output]);
                rendered[run_index][output] = line["sha256"];
            }
        }
        for (const auto& [name, stereo_hash] : reference[0]) {
            SCOPED_TRACE(name);
            const std::string left = sha256_of_file(path("out/" + name));
            const int by = left == stereo_hash ? 0 : left == reference[1][name] ? 1 : -1;
            ASSERT_GE(by, 0) << "matches neither render";
            EXPECT_EQ(rendered[by][name], left) << "no line of the run whose render it is says so";
        }
    }
}

// An output another run puts in place after this one listed its files is left as it is:
// this run's manifest would otherwise name a file that is no longer its render. Here
// the first file is endless and its worker is killed once the other render is in
// place, so the second file starts in a new worker only then.
TEST_F(RenderSharing, AnOutputFinishedByAnotherRunMeanwhileIsNotReplaced)
{
    dir_.write("endless.mid", endless_song(0));
    write_song("song.mid");
    ASSERT_EQ(run({"-q", "--mono", "-o", "other", "song.mid"}).status, 0);
    const std::string theirs = read_file(path("other/song.wav"));
    const struct {
        const char* name;
        Args options;
        const char* result;
    } cases[] = {
        {"plain", {}, "being written by another run"},
        {"--skip-existing", {"--skip-existing"}, "skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("song.wav"));
        fs::remove(path("m.jsonl"));
        fs::copy_file(path("other/song.wav"), path("theirs.tmp"));
        Args args = {"-j", "1", "--manifest", path("m.jsonl"), "endless.mid", "song.mid"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessGuard render{start(args, path("log.txt"))};
        pid_t worker = -1;
        for (int i = 0; i < 30000 && worker < 0; ++i) {
            std::ifstream children("/proc/" + std::to_string(render.pid) + "/task/" + std::to_string(render.pid) +
                                   "/children");
            std::error_code error;
            if (fs::file_size(path("endless.wav.part"), error) > 44 && !error)
                children >> worker;
            if (worker < 0)
                ::usleep(2000);
        }
        ASSERT_GT(worker, 0);
        fs::rename(path("theirs.tmp"), path("song.wav"));   // as the other run puts it in place
        ASSERT_EQ(::kill(worker, SIGKILL), 0);
        EXPECT_EQ(render.wait(), 1);
        const std::string log = read_file(path("log.txt"));
        if (c.options.empty()) {
            EXPECT_TRUE(has(log, "song.mid: song.wav: written by another run since this one began\n")) << log;
        }
        EXPECT_TRUE(read_file(path("song.wav")) == theirs);
        EXPECT_FALSE(fs::exists(path("song.wav.part")));
        std::map<std::string, std::string> results;
        for (const json& line : read_manifest(path("m.jsonl")))
            results[line["input"]] = line["result"];
        EXPECT_EQ(results["song.mid"], c.result);
    }
}

// A live run's partial file is never written by another; once nobody holds it, the
// next run takes it over, whatever it holds.
TEST_F(RenderSharing, APartialFileOfALiveRunIsLeftAloneAndAStaleOneTakenOver)
{
    write_song("song.mid");
    HeldFile held(path("song.wav.part"));
    const RenderRun busy = run({"--manifest", path("m.jsonl"), "song.mid"});
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_TRUE(has(busy.output, "song.mid: song.wav: being written by another run\n")) << busy.output;
    EXPECT_TRUE(has(busy.output, "(0 rendered, 0 skipped, 1 failed)")) << busy.output;
    EXPECT_EQ(read_file(path("song.wav.part")), "held");
    EXPECT_FALSE(fs::exists(path("song.wav")));
    const std::vector<json> lines = read_manifest(path("m.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], "being written by another run");
    EXPECT_EQ(lines[0]["sha256"], nullptr);

    held.release();   // as when that run was stopped or killed
    const RenderRun after = run({"song.mid"});
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_TRUE(read_wav(path("song.wav")).valid);
    EXPECT_FALSE(fs::exists(path("song.wav.part")));
}

// A stem of 251 characters: "NAME.wav" fits the 255-byte name limit, "NAME.wav.part"
// would not. The shorter partial name is the one the locks, the takeover and the
// overwrite check use.
TEST_F(RenderSharing, AStemTooLongForPartGetsAShorterPartialName)
{
    const std::string stem(251, 's');
    write_song(stem + ".mid");
    fs::create_directory(path("out"));
    const std::string output = path("out/" + stem + ".wav");
    const std::string partial = partial_name(output);
    EXPECT_LE(fs::path(partial).filename().string().size(), 255u);
    EXPECT_EQ(fs::path(partial).parent_path(), fs::path(output).parent_path());
    EXPECT_TRUE(partial.starts_with(path("out/" + std::string(200, 's'))));
    EXPECT_TRUE(partial.ends_with(".wav.part"));
    EXPECT_EQ(partial_name(path("out/short.wav")), path("out/short.wav.part"));

    {
        HeldFile held(partial);
        const RenderRun busy = run({"-o", "out", stem + ".mid"});
        EXPECT_EQ(busy.status, 1) << busy.output;
        EXPECT_TRUE(has(busy.output, ": being written by another run\n")) << busy.output;
        EXPECT_FALSE(fs::exists(output));
    }
    // Left by a run that was killed: taken over, and gone once the render is in place.
    const RenderRun result = run({"-o", "out", "--manifest", path("m.jsonl"), stem + ".mid"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_wav(output).valid);
    EXPECT_EQ(names_in(path("out")), std::vector<std::string>{stem + ".wav"});
    EXPECT_EQ(read_manifest(path("m.jsonl")).at(0)["sha256"], sha256_of_file(output));

    // An input that is that partial file is not overwritten.
    fs::copy_file(path(stem + ".mid"), partial);
    const RenderRun overwrite = run({"-o", "out", stem + ".mid", partial});
    EXPECT_EQ(overwrite.status, 1) << overwrite.output;
    EXPECT_TRUE(has(overwrite.output, stem + ".mid: not rendered: its output " + partial_name("out/" + stem + ".wav") +
                                          " would overwrite the input " + partial + "\n"))
        << overwrite.output;
    EXPECT_EQ(read_file(partial), read_file(path(stem + ".mid")));
}

}  // namespace
