// Prepared sample data kept after a load, so that the songs of one engine, and engines
// that render side by side, read and filter each patch file once.
//
// What is shared is only what a patch file and the output rate decide: each sample's
// converted, filtered and fixed-note data with its final lengths, loop points and peak.
// Everything else a load makes (envelope rates, LFO steps and their random draws,
// volume, panning) is made again by every load from the file's headers, so a load that
// finds its data here gives the instrument that a load without the cache gives.
// A cache may be used by any number of engines on any number of threads at once; the
// data it hands out are never written.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

struct PreparedSample {
    int16_t* data;          // data_length >> 14 values and the two padding copies
    int64_t data_length;    // the Sample fields, as the load left them
    int64_t loop_start;
    int64_t loop_end;
    int32_t sample_rate;
    int32_t peak;           // of the filtered data before any fixed-note preparation
};

// One patch file's samples, in the file's order; freed with the last reference.
struct PreparedPatch {
    int32_t sample_count;
    PreparedSample* samples;
    std::atomic<int32_t> references;
    int64_t bytes;
};

// A patch file as it is on disk, with what its preparation depends on.
struct PatchKey {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modified_ns;
    int64_t changed_ns;
    int32_t output_rate;
    int32_t note;           // the fixed key the load was asked for; -1 = none

    auto tied() const { return std::tie(device, inode, size, modified_ns, changed_ns, output_rate, note); }
    bool operator<(const PatchKey& other) const { return tied() < other.tied(); }
};

class PatchCache {
public:
    // Holds at most about `byte_limit` bytes of data; loads past it keep their own data.
    // A file changed less than `settle_ns` ago is neither cached nor looked up: file
    // times advance in clock ticks of several milliseconds, so a second write within one
    // tick could leave the key as it was; once the change is older than that, any later
    // write gives a newer change time.
    explicit PatchCache(int64_t byte_limit = int64_t{1} << 30, int64_t settle_ns = 2000000000)
        : byte_limit_(byte_limit), settle_ns_(settle_ns) {}
    ~PatchCache();
    PatchCache(const PatchCache&) = delete;
    PatchCache& operator=(const PatchCache&) = delete;

    // A new reference to the patch prepared under `key`, or null.
    [[nodiscard]] const PreparedPatch* find(const PatchKey& key);
    // Takes `patch` (one reference, the caller's) into the cache, or, when the key is
    // already there or the cache is full, leaves it as it is. Returns the patch the
    // caller holds a reference to afterwards: the cached one, or `patch` itself.
    [[nodiscard]] const PreparedPatch* add(const PatchKey& key, PreparedPatch* patch);

    [[nodiscard]] int64_t bytes() const;

    // The key of the open file `fd`; false for anything but a regular file whose last
    // change has settled.
    [[nodiscard]] bool key_of(int fd, int32_t output_rate, int32_t note, PatchKey& key) const;

private:
    mutable std::mutex lock_;
    std::map<PatchKey, PreparedPatch*> patches_;
    int64_t bytes_ = 0;
    int64_t byte_limit_;
    int64_t settle_ns_;
};

void retain_patch(const PreparedPatch* patch);
// Frees the data with the last reference; null is ignored.
void release_patch(const PreparedPatch* patch);
