// Parallel renders: the engine's state is global, so each job runs in a worker process
// forked after start-up. A worker renders whole files, one at a time, and sends its
// lines, progress and results back to the parent over a pipe.
#pragma once
#include <cstdint>
#include <vector>

#include "cli/file_result.h"
#include "orvastel/orvastel.h"

// What the pool reports, each call with `context`.
struct PoolCallbacks {
    void* context;
    void (*line)(void* context, const char* text);
    void (*started)(void* context, int32_t index);
    void (*progress)(void* context, int32_t index, int32_t current_samples, int32_t total_samples);
    void (*finished)(void* context, const FileReport& report);
    void (*tick)(void* context);   // a few times a second while waiting
};

// Renders jobs[i] for every i of `order`, handing the next file to whichever worker is
// free (at most `workers` at once); each file is reported once through `finished`.
// After a stop signal no further file starts (those are reported FILE_NOT_STARTED) and
// every worker is asked to stop; returns once all have ended. `want_advice`: find the volume
// that avoids clipping for the warnings.
void run_worker_pool(const std::vector<Job>& jobs, const std::vector<int32_t>& order, int32_t workers,
                     const orvastel::Settings& settings, bool want_progress, bool want_advice, const PoolCallbacks& callbacks);
