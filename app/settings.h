// The settings store: where the INI file is, moving every setting between it and the
// variables that use it, and the start-up sequence that brings the system into its
// working state (control interface, settings, patch configuration, tables, default
// instrument).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orvastel/orvastel.h"
#include "records/control_interface.h"

// PatchPath, PatchConfig and OutputPath hold up to 1023 characters.
inline constexpr int32_t SETTING_PATH_SIZE = 1024;
// What "Buffers" is always written as, whatever was read.
inline constexpr int32_t SAVED_BUFFER_COUNT = 3;
// The most wave-out buffers a hand-edited "Buffers" gives (8192 frames each).
inline constexpr int32_t BUFFERS_MAX = 64;

extern int32_t debug;                          // non-zero: the message window is shown
extern int32_t on_top;                         // non-zero: the main window stays on top
extern char patch_path[SETTING_PATH_SIZE];     // added to the patch path list at start-up
extern char patch_config[SETTING_PATH_SIZE];   // the patch configuration file's name
extern char output_path[SETTING_PATH_SIZE];    // directory of the WAV files; empty: current
extern int32_t buffers;                        // "Buffers" as read (at least 1), in both drivers
extern std::string ini_path;                   // set by locate_ini_file
extern int patch_config_result;                // read_patch_config's at start-up; 0: read whole
// The message line's text when the INI file existed but could not be read at start-up
// (every default is then in use), for a front end that mutes its lines then; else empty.
extern std::string ini_read_failure;

// Stores `text` in a setting's field, cut to fit.
template <size_t N>
void store_setting(char (&field)[N], std::string_view text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// What the front end lends the start-up: the control interface's operations and the
// window steps of the settings, each called with `context`. A null window step is
// skipped (the command line has no window).
struct StartupHooks {
    ControlInterface operations;    // copied into the process's record, which becomes current
    void* context;                  // the front end's own, passed to every window step
    void (*show_message_window)(void* context);  // "Debug" is non-zero
    void (*make_topmost)(void* context);         // "OnTop" is non-zero
    // "Volume" as read (the shell's current volume) and limited to 0..100 (the
    // output-level slider's position).
    void (*show_volume)(void* context, int32_t volume, int32_t slider_position);
};

// How the start-up differs for a front end other than the desktop program.
struct StartupOptions {
    // Nothing is written: no first-run save, no user copy of the INI file.
    bool read_only = false;
    void* context = nullptr;   // passed to the two steps below
    // Runs once "PatchPath" and "PatchConfig" are read and PatchPath is added to the patch
    // path list, just before the configuration file is read: may add more directories
    // (searched before PatchPath) or replace `patch_config`.
    void (*before_patch_config)(void* context) = nullptr;
    // Runs once load_settings has read every setting and the window steps ran, before
    // the first-run save, the tables and the default instrument: may override settings
    // (drivers' fields, engine settings); the engine's copies are taken afterwards.
    void (*after_settings)(void* context) = nullptr;
    // When set, this INI file is read instead of the one locate_ini_file finds.
    const char* ini_file = nullptr;
    // Where the program is, for the INI file beside it; null: the running executable
    // (tests name a program in a directory of their own).
    const char* program_path = nullptr;
};

// The default settings an install puts into its data directory (share/orvastel, found
// from the program's directory as bin/../share/orvastel), for `program_directory`.
std::string default_ini_path(const std::string& program_directory);
// Sets ini_path: $XDG_CONFIG_HOME/orvastel/Orvastel.ini (~/.config/... when that is unset)
// when that file exists, else Orvastel.ini in the executable's directory when that exists,
// else the installed default settings when they exist, else Orvastel.ini in the
// executable's directory (where a first start writes it; the current directory when the
// executable's is not known).
void locate_ini_file(const char* program_path = nullptr);
// Whether ini_path is the installed default, which the program never writes: the desktop
// program copies it to the user's configuration directory and saves there.
bool ini_is_installed_default();

// Reads every setting from the INI file (missing keys give their defaults), adds
// PatchPath, reads the patch configuration and brings every hand-edited number back
// into the range its dialog or option allows: Volume 0..800, ReverbVol 0..100,
// ReverbTime 0..250, PlayRate 4000..192000 (else 16000), Polyphony 1..128,
// EnvelopeRate 1..the rate (0 or less gives 1230), Buffers 1..BUFFERS_MAX; the flags
// count as set when non-zero. 1, or 0 when the patch configuration file could not be
// read (the user was told). An INI file that exists but cannot be read (one larger than
// PROFILE_SIZE_MAX among them) is reported on the message line and every default is used.
int load_settings(const StartupHooks& hooks, const StartupOptions& options = {});

// What a front end renders with, from the INI file (and whatever the front end puts over
// it): the renderer's settings under the INI file's names and ranges, and what the
// renderer needs beside them.
struct RenderSetup {
    orvastel::Settings settings;
    // PatchPath first, then each directory the front end adds, searched before the ones
    // added earlier.
    std::vector<std::string> patch_paths;
    std::string patch_config;   // PatchConfig, looked up as given, then in the patch directories
    std::string output_path;    // OutputPath: directory of the output files; empty: current
    int32_t buffers = 3;        // Buffers: 1..BUFFERS_MAX, the device's
};

// Reads the INI file as load_settings does (options.ini_file, else the one
// locate_ini_file finds, for options.program_path), the drivers' settings from the
// section `driver_section` ("waveout": the WAV files, "winaudio": the device): the same
// names, defaults and ranges. Sets ini_path and ini_read_failure, with the same line for
// an unreadable file; nothing else is touched.
RenderSetup read_render_setup(const char* driver_section, const StartupOptions& options = {});

// Writes every setting ("DefaultInst" excepted) in one atomic replace and takes the
// engine's copies from the current driver. Always 1: a failed write leaves the settings
// in effect and says so on the message line.
int save_settings();

// The start-up sequence, called once: opens the control interface, loads the settings,
// takes the engine's copies from the current driver (entry 0 on the desktop, where the
// wave-out driver is current), writes the INI file on the first run (unless read-only),
// builds the tables and loads the default instrument when one is named. When the INI file's directory cannot be written (and not
// read-only), the settings move to the user's configuration directory, so that a later
// save is not lost.
void configure_at_startup(const StartupHooks& hooks, const StartupOptions& options = {});
