// Outputs that fail part way: a full disk, and a song longer than a WAV file can hold.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;

// Files may grow to `bytes` in this process and the renderer it starts; past that
// writes fail as on a full disk (SIGXFSZ ignored, so the write reports EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_ = nullptr;
};

using RenderOutput = RenderCli;

TEST_F(RenderOutput, AFullDiskFailsThatFileRemovesItsPartAndTheBatchGoesOn)
{
    // 20 s of a held chord at 22050 Hz stereo: about 1.8 MB, past the limit; the
    // short song (about 2 s) fits.
    MidiTrack held;
    held.program(0, 0, 1).note_on(0, 0, 60, 100).note_off(480 * 40, 0, 60).end();
    dir_.write("long.mid", midi_file(0, 480, {held}));
    write_song("short.mid");
    RenderRun result;
    {
        const FileSizeLimit limit(600 * 1024);
        result = run({"-j", "1", "long.mid", "short.mid"});
    }
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, "long.mid: long.wav.part: File too large")) << result.output;
    EXPECT_FALSE(has(result.output, "long.mid: output failed")) << result.output;   // said once, with why
    EXPECT_TRUE(has(result.output, "1 failed")) << result.output;
    EXPECT_FALSE(fs::exists(path("long.wav")));
    EXPECT_FALSE(fs::exists(path("long.wav.part")));
    const WavHeader short_wav = read_wav(path("short.wav"));
    EXPECT_TRUE(short_wav.valid);
    EXPECT_FALSE(all_silent(short_wav));
}

// A manifest line that the disk takes only part of is taken back: the file stays whole
// lines, and the next run's lines are lines of their own.
TEST_F(RenderOutput, AManifestLineCutShortIsRolledBackToTheLastWholeLine)
{
    write_song("a.mid");
    write_song("b.mid", 3);
    std::string earlier;
    for (int i = 0; i < 10000; ++i)
        earlier += R"({"input":"old-)" + std::to_string(i) + R"(.mid","result":"rendered"})" + "\n";
    dir_.write("m.jsonl", earlier);
    RenderRun full;
    {
        // Room for 100 bytes of the first line; the songs' files (under 400 KB) fit.
        const FileSizeLimit limit(earlier.size() + 100);
        full = run({"-j", "1", "--manifest", "m.jsonl", "a.mid", "b.mid"});
    }
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_TRUE(has(full.output, "the line for a.mid was not written: File too large\n")) << full.output;
    EXPECT_TRUE(has(full.output, "the line for b.mid was not written: File too large\n")) << full.output;
    EXPECT_TRUE(read_wav(path("a.wav")).valid);
    EXPECT_TRUE(read_file(path("m.jsonl")) == earlier);

    const RenderRun next = run({"-q", "--manifest", "m.jsonl", "a.mid", "b.mid"});
    EXPECT_EQ(next.status, 0) << next.output;
    const std::vector<nlohmann::json> lines = read_manifest(path("m.jsonl"));   // each parses
    ASSERT_EQ(lines.size(), 10002u);
    EXPECT_EQ(lines[10000]["result"], "rendered");
    EXPECT_EQ(lines[10001]["result"], "rendered");
}

}  // namespace
