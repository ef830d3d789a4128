// Opening files through the patch path list, skipping bytes, and allocation that
// never returns null.
#pragma once
#include <cstdint>
#include <cstdio>

struct PatchPath {
    PatchPath* next;
    char* directory;   // heap copy, owned by the node
};

extern PatchPath* patch_path_list;   // newest first; only ever grows

inline constexpr int32_t FOUND_PATH_SIZE = 4096;
// The name as given is tried cut to this: the platform's path limit, which deep trees
// of MIDI collections reach.
inline constexpr int32_t AS_GIVEN_PATH_MAX = FOUND_PATH_SIZE - 1;
extern char found_path[FOUND_PATH_SIZE];             // the name the last successful open used

void add_patch_path(const char* directory);

// The name as given, then behind each directory of the list, newest first; a name
// starting with '/' is tried only as given. Null when not found (nothing reported).
[[nodiscard]] FILE* open_with_path_list(const char* name);
// After a failed open_with_path_list: the first reason other than a missing name
// (a file that exists but may not be read, a loop of links), or 0.
extern int path_list_error;

// Reads and discards `count` bytes; the caller's next read reports an early end.
void skip_bytes(FILE* file, uint32_t count);

// Never returns null: on failure the user is told once, the output is stopped and
// the process aborts (at once, should stopping the output allocate again). Release
// with free().
[[nodiscard]] void* checked_alloc(int32_t size);
// Where checked_alloc takes its memory (malloc unless a test makes a call fail).
using AllocateFunction = void* (*)(size_t size);
void set_allocate_function(AllocateFunction allocate);
