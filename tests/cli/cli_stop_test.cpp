// Stopped batches: Ctrl-C, SIGTERM and SIGHUP in the middle of parallel renders leave
// each file being rendered as a valid .part file, and a rerun with --skip-existing
// renders what is left into the bytes of one run that was never stopped.
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;

uint64_t size_of(const std::string& file)
{
    std::error_code error;
    const uint64_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

// The renderer's worker processes (its children), read while it runs.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

// A process that has ended counts as gone even while nobody has reaped it yet.
bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return false;
    const char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

// Polls until `ready` holds, for at most 60 s (what it waits for lasts: the renders are
// endless, and the states a stop leaves stay).
template <typename Condition>
bool wait_until(Condition ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct StopCase {
    const char* name;
    int signal;
    bool to_group;   // the whole process group (a terminal's Ctrl-C, a scheduler) or the parent alone
    int status;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class RenderStop : public RenderCli, public testing::WithParamInterface<StopCase> {};

TEST_P(RenderStop, StoppedFilesStayPartFilesAndAResumeRendersTheRest)
{
    const StopCase stop = GetParam();
    // With two workers: a.mid renders first, then b.mid and c.mid, endless, are stopped
    // part way and d.mid never starts.
    write_song("a.mid");
    dir_.write("b.mid", endless_song(0, false));
    dir_.write("c.mid", endless_song(5, false));
    write_song("d.mid", 7);
    const Args files = {"a.mid", "b.mid", "c.mid", "d.mid"};
    // Loud enough to clip from the first chord: only a whole render earns the advice.
    auto with_files = [&](Args args) {
        args.insert(args.end(), {"--volume", "800"});
        args.insert(args.end(), files.begin(), files.end());
        return args;
    };
    fs::create_directory(path("whole"));   // what one run that nobody stops writes
    ASSERT_EQ(run(with_files({"-q", "-j", "2", "-o", path("whole")})).status, 0);

    dir_.write("b.mid", endless_song(0));
    dir_.write("c.mid", endless_song(5));
    ProcessGuard guard{start(with_files({"-j", "2", "--manifest", path("m.jsonl")}), path("log.txt"), stop.to_group),
                       stop.to_group};
    const pid_t pid = guard.pid;
    // Both endless renders have written their first chord; a.mid, which freed the
    // second worker, is done.
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(path("a.wav")) && size_of(path("b.wav.part")) > 65536 &&
               size_of(path("c.wav.part")) > 65536;
    })) << read_file(path("log.txt"));
    const std::vector<pid_t> workers = children_of(pid);
    ASSERT_EQ(::kill(stop.to_group ? -pid : pid, stop.signal), 0);
    EXPECT_EQ(guard.wait(), stop.status);
    const std::string log = read_file(path("log.txt"));
    EXPECT_EQ(workers.size(), 2u);
    for (const pid_t worker : workers)
        EXPECT_FALSE(running(worker)) << "worker " << worker << " outlived the run";

    EXPECT_TRUE(has(log, "orvastel-render: 4 files (1 rendered, 0 skipped, 0 failed, 2 stopped, 1 not started)"))
        << log;
    EXPECT_TRUE(has(log, "b.mid: stopped ")) << log;
    EXPECT_TRUE(has(log, " into b.wav.part\n")) << log;
    const size_t advice = log.find("a.mid: warning: ");   // the file rendered whole
    ASSERT_NE(advice, std::string::npos) << log;
    EXPECT_TRUE(has(log.substr(advice, log.find('\n', advice) - advice), " --volume ")) << log;
    for (const char* name : {"b.wav", "c.wav", "d.wav", "d.wav.part"})
        EXPECT_FALSE(fs::exists(path(name))) << name;

    // One line for each file that was begun; the stopped ones name their .part file.
    const std::vector<json> stopped_run = read_manifest(path("m.jsonl"));
    ASSERT_EQ(stopped_run.size(), 3u) << log;
    for (const json& line : stopped_run) {
        const std::string input = line["input"];
        SCOPED_TRACE(input);
        if (input == "a.mid") {
            EXPECT_EQ(line["result"], "rendered");
            continue;
        }
        ASSERT_NE(input, "d.mid");
        EXPECT_EQ(line["result"], "stopped");
        const int64_t clipped = line["clipped"];
        ASSERT_GT(clipped, 0);
        EXPECT_TRUE(has(log, input + ": warning: " + std::to_string(clipped) + " samples clipped\n")) << log;
        const std::string part = input.substr(0, 1) + ".wav.part";
        EXPECT_EQ(line["output"], part);
        EXPECT_EQ(line["sha256"], sha256_of_file(path(part)));
        // A valid file whose sound begins as the short song's render (the same notes, up
        // to a block before its last ones end), then the padding.
        const WavHeader wav = read_wav(path(part));
        const std::string whole = read_wav(path("whole/" + input.substr(0, 1) + ".wav")).data;
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.data_bytes % 2352, 0u);
        const size_t frames = line["frames"].get<size_t>();
        ASSERT_GT(frames, 0u);
        const size_t common = std::min<size_t>(frames, ENDLESS_DENSE_BEATS * 11025 - 8192) * 4;
        ASSERT_LT(common, whole.size());
        EXPECT_TRUE(wav.data.compare(0, common, whole, 0, common) == 0);
        EXPECT_EQ(wav.data.find_first_not_of('\0', frames * 4), std::string::npos);
        SF_INFO info{};   // and another reader agrees
        SNDFILE* file = sf_open(path(part).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(info.frames), wav.data_bytes / 4);
        sf_close(file);
    }

    // The resume takes over the stopped files' .part files (no run holds them now).
    dir_.write("b.mid", endless_song(0, false));
    dir_.write("c.mid", endless_song(5, false));
    const RenderRun resume = run(with_files({"-q", "--skip-existing", "-j", "2", "--manifest", path("m.jsonl")}));
    EXPECT_EQ(resume.status, 0) << resume.output;
    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 7u);
    for (size_t i = 3; i < manifest.size(); ++i)
        EXPECT_EQ(manifest[i]["result"], manifest[i]["input"] == "a.mid" ? "skipped" : "rendered") << manifest[i];
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
        EXPECT_TRUE(read_file(path(name)) == read_file(path(std::string("whole/") + name))) << name;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

const StopCase stop_cases[] = {
    {"CtrlC", SIGINT, true, 130},
    {"TermToTheParent", SIGTERM, false, 143},
    {"TermToTheGroup", SIGTERM, true, 143},
    {"HangUpToTheParent", SIGHUP, false, 129},
};
INSTANTIATE_TEST_SUITE_P(Signals, RenderStop, testing::ValuesIn(stop_cases),
                         [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A parent killed outright cannot pass the stop on: its workers still stop, leaving a
// valid .part file, instead of rendering on with nobody to report to.
TEST_F(RenderCli, WorkersOfAKilledRunStopToo)
{
    dir_.write("long.mid", endless_song(0));
    ProcessGuard guard{start({"-j", "1", "long.mid"}, path("log.txt"))};
    const pid_t pid = guard.pid;
    ASSERT_TRUE(wait_until([&] { return size_of(path("long.wav.part")) > 44 && !children_of(pid).empty(); }));
    const std::vector<pid_t> workers = children_of(pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(guard.wait(), 128 + SIGKILL);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !running(workers[0]); }));
    EXPECT_TRUE(read_wav(path("long.wav.part")).valid);
    EXPECT_FALSE(fs::exists(path("long.wav")));
}

}  // namespace
