// The bundled patch set: every General MIDI program and the drum keys 35 to 81,
// synthesised here from oscillators, plucked strings and filtered noise.
#pragma once
#include <string>
#include <vector>

#include "tools/gf1_writer.h"

struct NamedPatch {
    std::string name;   // file name without ".pat"
    PatchFile file;
};

// The patches in a fixed order; the same bytes on every run.
std::vector<NamedPatch> build_patch_set();

// The patch configuration that assigns them ("bank 0", "drumset 0", program lines).
std::string patch_set_config();

// Writes every patch and the configuration file `config_name` into `directory`
// (which must exist). 0, or -1 after a message on standard error.
[[nodiscard]] int write_patch_set(const std::string& directory, const std::string& config_name);
