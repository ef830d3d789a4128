// Which silences of the device's play log the player counts as underruns.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "output/underruns.h"

namespace {

// A log of `runs` given as (offset in the stream of sound, bytes): the device's own
// offsets also count the silence played before each run.
std::unique_ptr<AudioPlayLog> log_of(const std::vector<SilenceRun>& runs)
{
    auto log = std::make_unique<AudioPlayLog>();
    *log = AudioPlayLog{};
    int64_t silence = 0;
    for (const SilenceRun& run : runs) {
        log->runs[log->run_count++] = {run.offset + silence, run.bytes};
        silence += run.bytes;
    }
    log->silence_bytes = silence;
    return log;
}

struct UnderrunCase {
    const char* name;
    std::vector<SilenceRun> runs;   // in the stream of sound
    int64_t song_start, song_end;
    std::vector<int64_t> gaps;
    int32_t count;
    int64_t bytes;
};

TEST(Underruns, OnlySilenceInsideTheSongAndOutsideItsGapsCounts)
{
    const UnderrunCase cases[] = {
        {"none", {}, 0, 1000, {}, 0, 0},
        {"two starved blocks", {{200, 50}, {600, 70}}, 0, 1000, {}, 2, 120},
        {"before the first block and after the last", {{0, 30}, {1000, 400}}, 0, 1000, {}, 0, 0},
        {"a pause and a discard", {{200, 5000}, {500, 9}, {700, 11}}, 0, 1000, {200, 500}, 1, 11},
        {"a gap that never left silence", {{300, 8}}, 0, 1000, {600}, 1, 8},
        // A device that stayed open: the earlier song's silence and the wait between songs.
        {"the second song of an open device", {{400, 20}, {1000, 60}, {1300, 25}, {2000, 90}}, 1000, 2000, {}, 1, 25},
    };
    for (const UnderrunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = log_of(c.runs);
        const UnderrunTally tally = count_underruns(*log, c.song_start, c.song_end, c.gaps);
        EXPECT_EQ(tally.count, c.count);
        EXPECT_EQ(tally.bytes, c.bytes);
    }
}

TEST(Underruns, ADamagedRunCountIsKeptInRange)
{
    const auto log = log_of({{100, 10}});
    log->run_count = SILENCE_RUNS_KEPT + 100;   // never read past the runs kept
    EXPECT_EQ(count_underruns(*log, 0, 200, {}).count, 1);
    log->run_count = -5;
    EXPECT_EQ(count_underruns(*log, 0, 200, {}).count, 0);
}

}  // namespace
