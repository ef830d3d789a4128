/*
 * Walks the play log's silent runs in order, turning each offset into a position in the sound
 * alone before testing it.
 */
#include "output/underruns.h"

#include <algorithm>

UnderrunTally count_underruns(const AudioPlayLog& log, int64_t song_start, int64_t song_end,
                              std::span<const int64_t> gaps)
{
    UnderrunTally tally{0, 0};
    int64_t silence_before = 0;   // the log's offsets count the silence too
    const int32_t runs = std::clamp(log.run_count, 0, SILENCE_RUNS_KEPT);
    for (int32_t i = 0; i < runs; ++i) {
        const SilenceRun& run = log.runs[i];
        const int64_t at = run.offset - silence_before;
        // Added before the skip, since excluded silence shifts later runs too: runs {100, 50} and
        // {250, 20} begin at 100 and 200.
        silence_before += run.bytes;
        if (at <= song_start || at >= song_end || std::find(gaps.begin(), gaps.end(), at) != gaps.end())
            continue;
        ++tally.count;
        tally.bytes += run.bytes;
    }
    return tally;
}
