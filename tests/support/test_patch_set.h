// A small GF1 patch set written into a directory, with its configuration file: enough
// instruments to make real songs sound, and to use the loader's features.
#pragma once
#include <string>

#include "records/output_driver.h"

// Melodic bank 0: 0 a looping, decaying sine piano with vibrato; 1 a bidirectional pad
// with sustain and tremolo; 2 an 8-bit unsigned pluck without loop or envelope.
// Drum set 0: 36 a kick and 38 a reversed snare. Returns the configuration file's path.
std::string write_test_patch_set(const std::string& directory);

// Renders `midi` through the WAV driver into `wav` at 44100 Hz 16-bit stereo with the
// patch set in `directory`, after putting the generator in a fixed state. Returns the
// render entry's result.
int render_with_test_patches(const std::string& directory, const std::string& midi, const std::string& wav,
                             int voices = 32);

// Renders `midi` with the patch set in `directory` through `driver` as the caller set it
// up (format, envelope rate, voices, file name), after putting the generator and the
// MIDI reader in a fixed state; the driver is made current, opened and closed. Returns
// the render entry's result, or -101 when the driver does not open.
int render_through_driver(OutputDriver& driver, const std::string& directory, const std::string& midi);
