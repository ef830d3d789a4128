// What the setup dialogs show and how their entries are validated and applied; the
// window only moves these values in and out of its controls.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "records/engine_state.h"

inline constexpr std::array<int32_t, 5> DIALOG_RATES = {44100, 32000, 22050, 16000, 11025};

// Dialog 301.
struct GeneralSetup {
    std::string patch_path;
    std::string patch_config;
    bool on_top = false;
};

// One driver's group of dialog 302.
struct DriverSetup {
    bool mono = false;
    bool sixteen_bit = true;
    int32_t rate_button = -1;      // index into DIALOG_RATES; -1: none checked
    std::string envelope_rate;     // the entries as typed
    std::string voices;
};

// Dialog 302.
struct OutputSetup {
    std::string output_path;
    bool fast_attack = false, sustain = false, normalize = false, reverb = false;
    int32_t midi_mode = -1;        // index into MIDI_MODES; -1: none checked
    std::string reverb_time, reverb_volume;
    std::array<DriverSetup, 2> drivers;   // entries 0 and 1 of the driver list
};

// A decimal entry: leading blanks and a sign, digits up to the first other character;
// no digits read as 0. Beyond the 32-bit range it saturates.
int32_t decimal_entry(const std::string& text);
// The entered envelope rate, clamped to 1000..8820, made the rate divided by the
// nearest whole number.
int32_t dialog_envelope_rate(int32_t rate, int32_t entered);

GeneralSetup general_setup_values();
// Checks and stores the entries, shows an error box for a path or configuration that
// cannot be opened or read to its end, applies "Always On Top" and saves every
// setting. While a song plays, the configuration is checked at once (the play thread
// held at its poll, the song's tables untouched), and the new patch directory and
// configuration enter the tables between songs.
void apply_general_setup(const GeneralSetup& entries);

// The values the dialog shows: an Output dialog confirmed while a song plays shows
// its entries until they are applied.
OutputSetup output_setup_values();
// Stores the entries and saves every setting. While a song plays only the reverb takes
// effect at once; the formats, voices, patch-loading options, MIDI mode and output
// path are applied, and saved, between songs.
void apply_output_setup(const OutputSetup& entries);

// Applies a patch directory and configuration that apply_general_setup put off while
// a song played, and the Output dialog's settings that apply_output_setup put off. Called by the play thread before each file and by the window thread
// once the play thread has ended.
void apply_deferred_setup();
