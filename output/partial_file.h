// The file an output is written into before it is renamed into place, for the renderer
// and the public interface alike. A run holds an
// exclusive lock on it from before it is emptied until it is renamed or removed, so
// two runs into one directory never write one file, and the file of a run that was
// stopped or killed (no lock left) is taken over by the next.
#pragma once
#include <cstdint>
#include <string>

// `output` + ".part", or, when that name would pass the file-name limit while the
// output's own name fits, a shorter name in the same directory made from the start of
// the output's name and a digest of all of it, so that every run picks the same one.
std::string partial_name(const std::string& output);

enum PartialClaim : int {
    PARTIAL_CLAIMED = 0,   // the file is ours, empty, and locked while `fd` stays open
    PARTIAL_BUSY = 1,      // a live run holds it
    PARTIAL_FAILED = 2,    // it could not be created: `error`
};

// Creates or takes over `partial`; `fd` is the lock, closed after the rename or removal.
[[nodiscard]] PartialClaim claim_partial(const std::string& partial, int& fd, int& error);

// Removes `partial` when no live run holds it (a worker that died left it).
void remove_unclaimed_partial(const std::string& partial);

// A final output as a run found it when it listed its files, so that one that another run
// puts in place meanwhile is not replaced (its manifest line would then name a file
// that is no longer its render).
struct OutputSeen {
    bool exists = false;
    uint64_t device = 0, inode = 0;
    int64_t modified_ns = 0, size = 0;
    bool operator==(const OutputSeen&) const = default;
};
OutputSeen look_at_output(const std::string& output);
