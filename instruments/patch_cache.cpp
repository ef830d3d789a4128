/*
 * Keeps prepared patch data under a key made from the file's identity, times and load settings,
 * and shares it by counting references. The cache owns one reference to each entry, and the caller
 * gets its own, so data in use outlive the cache. One lock guards the map and the byte total; the
 * counts are atomic because release_patch runs without that lock.
 */
#include "instruments/patch_cache.h"

#include <sys/stat.h>

#include <time.h>

#include <cstdlib>

bool PatchCache::key_of(int fd, int32_t output_rate, int32_t note, PatchKey& key) const
{
    struct stat info;
    timespec now;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const int64_t changed_ns = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
    const int64_t now_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    // A change time ahead of the clock gives a negative age and is refused as well.
    if (now_ns - changed_ns < settle_ns_)
        return false;
    key = {.device = info.st_dev, .inode = info.st_ino, .size = info.st_size,
           .modified_ns = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
           .changed_ns = changed_ns,
           .output_rate = output_rate, .note = note};
    return true;
}

void retain_patch(const PreparedPatch* patch)
{
    const_cast<PreparedPatch*>(patch)->references.fetch_add(1, std::memory_order_relaxed);
}

void release_patch(const PreparedPatch* patch)
{
    if (patch == nullptr)
        return;
    auto* owned = const_cast<PreparedPatch*>(patch);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (owned->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (int32_t i = 0; i < owned->sample_count; ++i)
        std::free(owned->samples[i].data);
    std::free(owned->samples);
    delete owned;
}

PatchCache::~PatchCache()
{
    for (auto& entry : patches_)
        release_patch(entry.second);
}

const PreparedPatch* PatchCache::find(const PatchKey& key)
{
    const std::lock_guard hold(lock_);
    const auto found = patches_.find(key);
    if (found == patches_.end())
        return nullptr;
    retain_patch(found->second);
    return found->second;
}

const PreparedPatch* PatchCache::add(const PatchKey& key, PreparedPatch* patch)
{
    const std::lock_guard hold(lock_);
    const auto found = patches_.find(key);
    // Two engines may have prepared the same file at once. The later one's copy is released here,
    // so its caller must read the samples from the returned patch.
    if (found != patches_.end()) {
        retain_patch(found->second);
        release_patch(patch);
        return found->second;
    }
    // Nothing is evicted to make room; a patch that does not fit stays with its caller alone.
    if (bytes_ + patch->bytes > byte_limit_)
        return patch;
    retain_patch(patch);
    patches_.emplace(key, patch);
    bytes_ += patch->bytes;
    return patch;
}

int64_t PatchCache::bytes() const
{
    const std::lock_guard hold(lock_);
    return bytes_;
}
