// orvastel-render --play: the files through the audio device one after another, as
// the desktop program's play thread plays its list, with a status line and keys on a
// terminal; with --save each song's WAV file is written as it plays.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "orvastel/orvastel.h"

// What the start-up found, for the player's own engine: the settings with the
// [winaudio] format, the device's buffers, the patch directories in the order they
// were added, the patch configuration file and the directory of saved files.
struct PlayerSetup {
    orvastel::Settings settings;
    int32_t buffers = 3;
    std::vector<std::string> patch_paths;
    std::string patch_config;
    std::string output_dir;
};

// Runs once the start-up configuration has run with the wave-out driver current.
// Returns the exit status: 0 at the end of the list or after q, 1 when the device
// could not be opened or a file failed, 128 + the signal after a stop by signal
// (Ctrl-C read as a key counts as SIGINT), 2 when the patch set no longer loads.
int run_player(const RenderOptions& options, const PlayerSetup& setup);
