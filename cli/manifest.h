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

// What every line of a run shares: the audio's format and everything that shapes its
// bytes, so that one line describes its audio alone.
struct ManifestRun {
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t bits = 0;
    uint32_t seed = 0;
    bool midi_time = false;            // outputs start at the file's time 0, not its first note
    std::string patch_config;          // the name it was read under; empty when none was
    std::string patch_config_sha256;   // of its text, as it is now
    int32_t voices = 0;
    int32_t envelope_rate = 0;
    int32_t volume = 0;
    bool reverb = false;
    int32_t reverb_time = 0;
    int32_t reverb_volume = 0;
    bool fast_attack = false;
    bool sustain = false;
    bool normalize = false;
    std::string mode;                  // general, extended, basic, or the channels' mask
    std::string default_instrument;    // empty: none
};
void set_manifest_run(const ManifestRun& run);

// The object written for one file (exposed for its shape).
std::string manifest_line(const Job& job, const FileReport& report);
