// orvastel-render --play: the files through the audio device one after another, as
// the desktop program's play thread plays its list, with a status line and keys on a
// terminal; with --save each song's WAV file is written as it plays.
#pragma once
#include "cli/options.h"

// Runs once the start-up configuration has run with the wave-out driver current.
// Returns the exit status: 0 at the end of the list or after q, 1 when the device
// could not be opened or a file failed, 128 + the signal after a stop by signal
// (Ctrl-C read as a key counts as SIGINT).
int run_player(const RenderOptions& options);
