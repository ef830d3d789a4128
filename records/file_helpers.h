// Opening files through the patch path list, skipping bytes, and allocation that
// never returns null.
#pragma once
#include <cstdint>
#include <cstdio>

struct Engine;

struct PatchPath {
    PatchPath* next;
    char* directory;   // heap copy, owned by the node
};

inline constexpr int32_t FOUND_PATH_SIZE = 4096;
// The name as given is tried cut to this: the platform's path limit, which deep trees
// of MIDI collections reach.
inline constexpr int32_t AS_GIVEN_PATH_MAX = FOUND_PATH_SIZE - 1;

void add_patch_path(Engine& engine, const char* directory);

// The name as given, then behind each directory of the list, newest first; a name
// starting with '/' is tried only as given. Null when not found (nothing reported).
// engine.found_path holds the name that opened; after a failure engine.path_list_error
// holds the first reason other than a missing name (a file that exists but may not be
// read, a loop of links), or 0.
[[nodiscard]] FILE* open_with_path_list(Engine& engine, const char* name);

// Reads and discards `count` bytes; the caller's next read reports an early end.
void skip_bytes(FILE* file, uint32_t count);

// Never returns null: on failure the user is told once, the output is stopped and
// the process aborts (at once, should stopping the output allocate again). Release
// with free().
// Takes the memory from engine.allocate.
[[nodiscard]] void* checked_alloc(Engine& engine, int32_t size);
using AllocateFunction = void* (*)(size_t size);
