/*
 * Moves the program's settings between an INI file on one side and the engine, its output drivers
 * and a few globals on the other. Start-up runs through configure_at_startup: the file is located
 * and read into plain structs with numbers brought into range, load_settings applies them, and a
 * first run writes the file out. read_render_setup uses the same readers but returns a separate
 * setup and leaves the engine alone. ini_path is the shared state that ties loading to saving:
 * save_settings writes to whichever file it names at that moment, so locating and adopting a file
 * must come before a save.
 */
#include "app/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/shell_engine.h"
#include "instruments/instrument_banks.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "platform/executable_path.h"
#include "platform/messages.h"
#include "platform/profile_store.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "synth/tables.h"

int32_t debug = 0;
int32_t on_top = 0;
// These two start with the same text that read_main_settings uses as the default for a missing
// key; keep the two places in step.
char patch_path[SETTING_PATH_SIZE] = "ORVASTEL.cfg";
char patch_config[SETTING_PATH_SIZE] = "ORVASTEL.cfg";
char output_path[SETTING_PATH_SIZE] = "";
// After a load, the buffer count of the first output driver.
int32_t buffers = 3;
// The INI file in use. Reading sets it, and adopt_user_ini_file may later point it at the user's
// own copy.
std::string ini_path;
// What read_patch_config returned at the last load; 0 is success.
int patch_config_result = 0;
// The text of the last failed read, emptied before each new one, so empty means no failure was
// reported.
std::string ini_read_failure;

namespace {

constexpr const char* MAIN_SECTION = "Orvastel";
// The leading slash lets the name be appended straight to a directory; INI_NAME + 1 skips it where
// a relative name is wanted.
constexpr const char* INI_NAME = "/Orvastel.ini";
// One less than the array, leaving room for the closing zero byte.
constexpr size_t PATH_TEXT_MAX = SETTING_PATH_SIZE - 1;
constexpr size_t INSTRUMENT_NAME_MAX = DEFAULT_INSTRUMENT_NAME_SIZE - 1;

// Static because the engine keeps a pointer to it after configure_at_startup returns.
ControlInterface process_control_interface;
// True while ini_path names the installed default. adopt_user_ini_file then moves to the user's
// file even if the installed directory happens to be writable, as it is for root.
bool installed_default = false;

// $XDG_CONFIG_HOME/orvastel/Orvastel.ini, or ~/.config/...; empty when neither is known.
// A relative XDG_CONFIG_HOME is not a valid location and counts as unset.
std::string user_ini_path()
{
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/')
        return std::string(config_home) + "/orvastel" + INI_NAME;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config/orvastel" + INI_NAME;
    return {};
}

bool is_file(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts; a directory or a missing
    // path does not.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string directory_of(const std::string& path)
{
    // "/a/b.ini" gives "/a", "/b.ini" gives "/" and a bare "b.ini" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A driver's section as read, each number brought into its range.
struct DriverSettings {
    int32_t rate;
    bool stereo;
    bool sixteen_bit;
    int32_t envelope_rate;
    int32_t polyphony;
    int32_t buffer_count;
};

// Hand-edited values that would break the engine: a division by a zero control rate,
// a voice count beyond the voice table, a device without buffers (or with so many that
// opening it exhausts memory).
void bring_into_range(DriverSettings& driver)
{
    // A rate outside the range falls back to the default, not to the nearest limit: 1000 becomes
    // 16000, not 4000.
    if (driver.rate < 4000 || driver.rate > 192000)
        driver.rate = 16000;
    driver.polyphony = std::clamp(driver.polyphony, 1, 128);
    if (driver.envelope_rate <= 0)
        driver.envelope_rate = 1230;
    // Must follow the correction of the play rate, since it compares with the final value.
    // PlayRate 1000 with EnvelopeRate 20000 ends as 16000 and 16000, so control steps never come
    // faster than samples.
    if (driver.envelope_rate > driver.rate)
        driver.envelope_rate = driver.rate;
    driver.buffer_count = std::clamp(driver.buffer_count, 1, BUFFERS_MAX);
}

// A number with the range its dialog or command-line option allows, brought into it.
int32_t ranged_int(const Profile& ini, const char* key, int32_t default_value, int32_t low, int32_t high)
{
    return std::clamp(profile_int(ini, MAIN_SECTION, key, default_value), low, high);
}

// A file that exists but cannot be read leaves every default; a diagnostic line says why
// (no box: the program starts as with no file at all).
void report_unreadable_ini(const std::string& path, int error)
{
    char text[SETTING_PATH_SIZE + 128];
    // The size limit gets its own text so that the user sees the limit itself; the shift by 20
    // turns bytes into MiB.
    if (error == EFBIG)
        std::snprintf(text, sizeof text, "Unable to read %s: larger than %lld MiB", path.c_str(),
                      static_cast<long long>(PROFILE_SIZE_MAX >> 20));
    else
        std::snprintf(text, sizeof text, "Unable to read %s: %s", path.c_str(), std::strerror(error));
    // Kept as well as printed, so that the reason can still be shown later.
    ini_read_failure = text;
    route_message(stderr, "%s\n", text);
}

DriverSettings read_driver_settings(const Profile& ini, const char* section)
{
    DriverSettings driver;
    driver.rate = profile_int(ini, section, "PlayRate", 16000);
    driver.stereo = profile_int(ini, section, "Stereo", 1) != 0;
    driver.sixteen_bit = profile_int(ini, section, "16Bit", 1) != 0;
    driver.envelope_rate = profile_int(ini, section, "EnvelopeRate", 1230);
    if (driver.envelope_rate <= 0)
        driver.envelope_rate = 1230;
    driver.polyphony = profile_int(ini, section, "Polyphony", 32);
    // The buffer count comes from the main section, not the driver's, so the drivers all load the
    // same number.
    driver.buffer_count = profile_int(ini, MAIN_SECTION, "Buffers", 3);
    bring_into_range(driver);
    return driver;
}

void apply_driver_settings(const DriverSettings& settings, OutputDriver& driver)
{
    driver.rate = settings.rate;
    // Only the mono and 16-bit flags are changed; other bits of the encoding stay as the driver
    // had them. Stereo is stored as the absence of the mono flag.
    driver.encoding = settings.stereo ? driver.encoding & ~ENCODING_MONO : driver.encoding | ENCODING_MONO;
    driver.encoding = settings.sixteen_bit ? driver.encoding | ENCODING_16BIT : driver.encoding & ~ENCODING_16BIT;
    driver.envelope_rate = settings.envelope_rate;
    driver.polyphony = settings.polyphony;
    driver.buffer_count = settings.buffer_count;
}

// The main section as read: the numbers in their ranges, the flags as given (non-zero: set).
struct MainSettings {
    int32_t debug, on_top;
    std::string patch_path, patch_config, output_path, default_instrument;
    int32_t volume, fast_attack, sustain, normalize, effects, reverb_volume, reverb_time;
};

MainSettings read_main_settings(const Profile& ini)
{
    MainSettings m;
    m.debug = profile_int(ini, MAIN_SECTION, "Debug", 0);
    m.on_top = profile_int(ini, MAIN_SECTION, "OnTop", 0);
    m.patch_path = profile_string(ini, MAIN_SECTION, "PatchPath", "ORVASTEL.cfg", PATH_TEXT_MAX);
    m.patch_config = profile_string(ini, MAIN_SECTION, "PatchConfig", "ORVASTEL.cfg", PATH_TEXT_MAX);
    // Volume may go up to 800 percent, well past the 0 to 100 that load_settings passes as the
    // slider value.
    m.volume = ranged_int(ini, "Volume", 70, 0, 800);
    m.fast_attack = profile_int(ini, MAIN_SECTION, "FastAttack", 0);
    m.sustain = profile_int(ini, MAIN_SECTION, "Sustain", 0);
    m.normalize = profile_int(ini, MAIN_SECTION, "Normalize", 0);
    m.output_path = profile_string(ini, MAIN_SECTION, "OutputPath", "", PATH_TEXT_MAX);
    m.default_instrument = profile_string(ini, MAIN_SECTION, "DefaultInst", "", INSTRUMENT_NAME_MAX);
    m.effects = profile_int(ini, MAIN_SECTION, "Effects", 0);
    m.reverb_volume = ranged_int(ini, "ReverbVol", 40, 0, 100);
    m.reverb_time = ranged_int(ini, "ReverbTime", 50, 0, 250);
    return m;
}

// Finds and reads the INI file; a missing or unreadable one leaves `ini` empty (every
// default), an unreadable one said on the message line. A stop cuts start-up short: no line.
void read_ini_file(const StartupOptions& options, Profile& ini)
{
    // A file named by the caller is used as it stands, with no search and no fallback.
    if (options.ini_file != nullptr)
        ini_path = options.ini_file;
    else
        locate_ini_file(options.program_path);
    ini_read_failure.clear();
    if (load_profile(ini_path.c_str(), ini) != 0 && !stop_requested())
        report_unreadable_ini(ini_path, errno);
}

// The INI file lies in a directory this user cannot write (an installed program): its
// settings move to the user's configuration directory, where later saves can go.
void adopt_user_ini_file()
{
    const std::string user_path = user_ini_path();
    // Nothing moves when no user location is known, when the user's file is already in use, or
    // when the current directory is writable and the file is not the installed default.
    if (user_path.empty() || ini_path == user_path ||
        (!installed_default && ::access(directory_of(ini_path).c_str(), W_OK) == 0))
        return;
    std::error_code error;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is no error.
    std::filesystem::create_directories(directory_of(user_path), error);
    if (error) {
        message_line("Unable to create %s: %s", directory_of(user_path).c_str(), error.message().c_str());
        return;
    }
    // The old contents are copied before ini_path changes. If the copy fails, ini_path stays on
    // the old file, so the settings already read and the file in use still match.
    if (is_file(ini_path)) {
        Profile copy;
        if (load_profile(ini_path.c_str(), copy) != 0 || save_profile(user_path.c_str(), copy) != 0) {
            message_line("Unable to copy %s to %s: %s", ini_path.c_str(), user_path.c_str(),
                         std::strerror(errno));
            return;
        }
    }
    ini_path = user_path;   // with no file there yet, the first-run save creates it
    installed_default = false;
}

}  // namespace

// ORVASTEL_DATA_FROM_PROGRAM is the installed data directory relative to the programs'
// (or absolute), given by the build for the install's layout.
std::string default_ini_path(const std::string& program_directory)
{
    // With "../share/x" as the data directory and a program in /usr/bin, the result is
    // /usr/share/x/Orvastel.ini. An absolute data directory ignores the program's place. The
    // normalising works on the text alone and does not look at the disk.
    const std::string data = ORVASTEL_DATA_FROM_PROGRAM;
    // /proc/self/exe names the program's real directory, so "bin/.." is its parent.
    return std::filesystem::path((data[0] == '/' ? data : program_directory + "/" + data) + INI_NAME)
        .lexically_normal()
        .string();
}

bool ini_is_installed_default() { return installed_default; }

// Searches in a fixed order: the user's configuration file, a file beside the program, then the
// installed default. Only a program path without a slash leads to the working directory. The
// result may name a file that does not exist yet, which the first-run save can then create.
void locate_ini_file(const char* program_path)
{
    installed_default = false;
    const std::string user_path = user_ini_path();
    if (!user_path.empty() && is_file(user_path)) {
        ini_path = user_path;
        return;
    }
    const std::string program = program_path != nullptr ? program_path : executable_path();
    const size_t slash = program.rfind('/');
    if (slash != std::string::npos) {
        // For a program directly under the root the directory is left empty, so that appending
        // INI_NAME gives "/Orvastel.ini" and not two slashes.
        const std::string directory = slash == 0 ? std::string() : program.substr(0, slash);
        ini_path = directory + INI_NAME;
        // The installed default is used only when nothing lies beside the program. If neither
        // exists, ini_path keeps the place beside the program.
        if (!is_file(ini_path) && is_file(default_ini_path(directory))) {
            ini_path = default_ini_path(directory);
            installed_default = true;
        }
        return;
    }
    std::vector<char> directory(4096);
    // getcwd fails with ERANGE when the buffer is too small, so it doubles from 4096 bytes up to 1
    // MiB. Another error, or a path too long even for that, ends the search with the bare file
    // name.
    while (::getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE || directory.size() >= (1u << 20)) {
            ini_path = INI_NAME + 1;   // relative to wherever we are
            return;
        }
        directory.resize(directory.size() * 2);
    }
    const std::string current = directory.data();
    ini_path = (current == "/" ? std::string() : current) + INI_NAME;
}

// Reads the INI file and applies it to the globals, the engine and every output driver. Returns 0
// when the patch configuration could not be read and 1 otherwise; an unreadable INI file does not
// count as failure, since defaults take its place.
int load_settings(const StartupHooks& hooks, const StartupOptions& options)
{
    Engine& engine = shell_engine();
    Profile ini;
    read_ini_file(options, ini);
    const MainSettings main = read_main_settings(ini);

    debug = main.debug;
    // The message window opens before the patch configuration is read, so it is already up for
    // messages from that step.
    if (debug != 0 && hooks.show_message_window != nullptr)
        hooks.show_message_window(hooks.context);
    on_top = main.on_top;
    if (on_top != 0 && hooks.make_topmost != nullptr)
        hooks.make_topmost(hooks.context);
    store_setting(patch_path, main.patch_path);
    store_setting(patch_config, main.patch_config);

    // The search path is added, and the caller's hook run, before the configuration is read, so
    // both can affect how its files are found.
    add_patch_path(engine, patch_path);
    if (options.before_patch_config != nullptr)
        options.before_patch_config(options.context);
    bool config_failed = false;
    patch_config_result = read_patch_config(engine, patch_config);
    if (patch_config_result != 0) {
        if (!stop_requested())
            error_box("Unable to read Patch configuration file");
        // Loading goes on after this failure, so the remaining settings and the drivers are still
        // set up; only the return value records it.
        config_failed = true;
    }

    engine.output_level_percent = main.volume;
    engine.fast_attack = main.fast_attack;
    engine.sustain_setting = main.sustain;
    engine.normalize = main.normalize;
    store_setting(output_path, main.output_path);
    // Read after the configuration file, so it replaces a name its "default" line set.
    store_setting(engine.default_instrument_name, main.default_instrument);
    engine.effects = main.effects;
    engine.reverb_volume = main.reverb_volume;
    engine.reverb_time = main.reverb_time;

    // The driver list ends with a null pointer, and each driver's id is also the name of its INI
    // section.
    for (OutputDriver** driver = engine.output_drivers; *driver != nullptr; ++driver)
        apply_driver_settings(read_driver_settings(ini, (*driver)->id), **driver);
    buffers = engine.output_drivers[0]->buffer_count;
    copy_engine_settings(engine, *engine.output_drivers[0]);

    // The hook gets the true level and one limited to the slider's range: a Volume of 250 arrives
    // as 250 and 100.
    if (hooks.show_volume != nullptr)
        hooks.show_volume(hooks.context, engine.output_level_percent, std::clamp(engine.output_level_percent.load(), 0, 100));
    return config_failed ? 0 : 1;
}

// Returns the settings for a render with the named driver section, in the same ranges as
// load_settings uses. It changes no engine or driver, but reading still sets ini_path and
// ini_read_failure.
RenderSetup read_render_setup(const char* driver_section, const StartupOptions& options)
{
    Profile ini;
    read_ini_file(options, ini);
    const MainSettings main = read_main_settings(ini);
    const DriverSettings driver = read_driver_settings(ini, driver_section);
    RenderSetup setup;
    orvastel::Settings& s = setup.settings;
    s.play_rate = driver.rate;
    s.stereo = driver.stereo;
    s.sixteen_bit = driver.sixteen_bit;
    s.envelope_rate = driver.envelope_rate;
    s.polyphony = driver.polyphony;
    s.volume = main.volume;
    // MainSettings keeps flags as the numbers found in the file; here any non-zero value becomes
    // true.
    s.effects = main.effects != 0;
    s.reverb_time = main.reverb_time;
    s.reverb_vol = main.reverb_volume;
    s.fast_attack = main.fast_attack != 0;
    s.sustain = main.sustain != 0;
    s.normalize = main.normalize != 0;
    s.default_instrument = main.default_instrument;
    setup.patch_paths = {main.patch_path};
    setup.patch_config = main.patch_config;
    setup.output_path = main.output_path;
    setup.buffers = driver.buffer_count;
    return setup;
}

// Writes the main section and one section per driver to ini_path. A failed write is reported on
// the message line and the result is still 1, so callers cannot tell from it whether the file was
// written. engine.current_output must be set, as it is dereferenced at the end.
int save_settings()
{
    Engine& engine = shell_engine();
    struct Setting {
        const char* section;
        const char* key;
        std::string value;
    };
    const auto flag = [](bool set) { return std::string(set ? "1" : "0"); };
    std::vector<Setting> settings = {
        {MAIN_SECTION, "Debug", std::to_string(debug)},
        {MAIN_SECTION, "OnTop", std::to_string(on_top)},
        {MAIN_SECTION, "PatchPath", patch_path},
        {MAIN_SECTION, "PatchConfig", patch_config},
        {MAIN_SECTION, "Volume", std::to_string(engine.output_level_percent)},
        {MAIN_SECTION, "FastAttack", std::to_string(engine.fast_attack)},
        {MAIN_SECTION, "Sustain", std::to_string(engine.sustain_setting)},
        {MAIN_SECTION, "Normalize", std::to_string(engine.normalize)},
        {MAIN_SECTION, "OutputPath", output_path},
        {MAIN_SECTION, "Buffers", std::to_string(SAVED_BUFFER_COUNT)},
        {MAIN_SECTION, "Effects", std::to_string(engine.effects)},
        {MAIN_SECTION, "ReverbVol", std::to_string(engine.reverb_volume)},
        {MAIN_SECTION, "ReverbTime", std::to_string(engine.reverb_time)},
    };
    for (OutputDriver** d = engine.output_drivers; *d != nullptr; ++d) {
        const OutputDriver& driver = **d;
        settings.push_back({driver.id, "PlayRate", std::to_string(driver.rate)});
        // The reverse of apply_driver_settings: a clear mono flag is saved as Stereo=1. Both must
        // change together, or a save followed by a load would swap the channels setting.
        settings.push_back({driver.id, "Stereo", flag((driver.encoding & ENCODING_MONO) == 0)});
        settings.push_back({driver.id, "16Bit", flag((driver.encoding & ENCODING_16BIT) != 0)});
        settings.push_back({driver.id, "EnvelopeRate", std::to_string(driver.envelope_rate)});
        settings.push_back({driver.id, "Polyphony", std::to_string(driver.polyphony)});
    }
    std::vector<ProfileEntry> entries;
    entries.reserve(settings.size());
    for (const Setting& setting : settings)
        entries.push_back({setting.section, setting.key, setting.value});
    // All the values go out in a single call, after the whole list has been gathered.
    if (write_profile_strings(ini_path.c_str(), entries) != 0)
        message_line("Unable to write %s: %s", ini_path.c_str(), std::strerror(errno));

    // Uses the driver currently selected, which need not be entry 0 as in load_settings.
    copy_engine_settings(engine, *engine.current_output);
    return 1;
}

// Brings the engine from its initial state to ready for playing. The order matters: a current
// driver and the control interface come first, then the settings, then the choice of file for
// later saves, and last the tables and the default instrument.
void configure_at_startup(const StartupHooks& hooks, const StartupOptions& options)
{
    Engine& engine = shell_engine();
    // The desktop program starts with entry 0, the audio device; the command line has
    // made its own driver current before this.
    if (engine.current_output == nullptr)
        engine.current_output = engine.output_drivers[0];
    control_interface_init(&process_control_interface, hooks.operations);
    engine.control_interface = &process_control_interface;
    engine.control_interface->open(1, 2);

    if (load_settings(hooks, options) == 0 && !stop_requested())
        error_box("Unable to load Orvastel configuration");
    // This hook runs after the file's values are in place, so it can override them, and before the
    // copy below, so that its changes to the current driver are included.
    if (options.after_settings != nullptr)
        options.after_settings(options.context);
    copy_engine_settings(engine, *engine.current_output);

    if (options.ini_file == nullptr)
        locate_ini_file(options.program_path);
    if (!options.read_only) {
        // Adoption comes before the test for an existing file, so a first-run save goes to the
        // user's directory when the original place is not usable. A read_only start skips both
        // steps and writes nothing.
        adopt_user_ini_file();
        // Opening for reading is only a test; a file that opens is left as it is.
        if (FILE* file = std::fopen(ini_path.c_str(), "r"))
            std::fclose(file);
        else
            save_settings();   // the first run: the file gets every setting
    }

    build_tables();
    // An empty name means no default instrument. The result is ignored, so an instrument that
    // cannot be loaded does not stop start-up.
    if (engine.default_instrument_name[0] != '\0')
        (void)load_default_instrument(engine, engine.default_instrument_name);
}
