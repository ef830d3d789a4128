// The patch configuration file and the bank tables it fills.
#pragma once
#include <string>
#include <cstdint>

#include "records/instrument.h"

struct Engine;

// 0: read to the end; -1: could not be opened (not reported); -2: a syntax or read
// error, reported once, with what the earlier lines defined kept. A file larger than
// PATCH_CONFIG_SIZE_MAX is a read error (real ones are a few kilobytes; /dev/zero would
// never end). engine.patch_config_failure says why it stopped. A stop request (stop_requested()) ends the reading with -2, silently.
[[nodiscard]] int read_patch_config(Engine& engine, const char* file_name);
inline constexpr int64_t PATCH_CONFIG_SIZE_MAX = int64_t{4} << 20;   // 4 MiB

// What a line error code means, in a few words.
const char* patch_config_error_text(int32_t error);
// Why a file could not be read, for PatchConfigFailure::system_error: "larger than
// 4 MiB" for EFBIG, else the system's text.
const char* patch_config_read_error_text(int system_error);
// What the renderer says after its name when read_patch_config gave `result` (not 0) for
// `file_name`: "patch configuration NAME: not found (looked for as given, in DIR)", or
// the line and its error, or why it could not be read.
std::string patch_config_failure_text(const Engine& engine, int result, const std::string& file_name);
