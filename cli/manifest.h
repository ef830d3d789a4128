// The JSON Lines manifest: one object per file, appended as each file finishes.
#pragma once
#include <string>

#include "cli/file_result.h"

// Opens (creating, appending) the manifest; false after a message.
[[nodiscard]] bool open_manifest(const std::string& path);
// One line in one write, so shards appending to the same file do not interleave. False
// after a message when it could not be written (nothing to do without a manifest).
[[nodiscard]] bool write_manifest_line(const Job& job, const FileReport& report);
void close_manifest();
// The OutputFormat every line names (WAV until set).
void set_manifest_format(int32_t format);

// The object written for one file (exposed for its shape).
std::string manifest_line(const Job& job, const FileReport& report);
