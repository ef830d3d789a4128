#include "app/setup_dialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "app/settings.h"
#include "app/shell_view.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"

namespace {

// Guards the patch path list and the deferred work against the two threads: while a
// song plays, only the play thread (between songs) changes the list.
std::mutex setup_mutex;
std::vector<std::string> deferred_directories;   // oldest first
std::string deferred_config;                     // empty: nothing to read
// An Output dialog confirmed while a song played: all but the reverb waits for the
// gap between songs, since the play thread reads those fields as plain values.
std::optional<OutputSetup> deferred_output;

bool can_open(const std::string& name)
{
    if (name.empty() || name.size() >= FOUND_PATH_SIZE)
        return false;
    if (FILE* file = std::fopen(name.c_str(), "rb")) {
        std::fclose(file);
        return true;
    }
    return false;
}

// The path search of the configuration reader, with the directories still waiting
// to be added searched first (they are the newest); setup_mutex held.
bool found_on_path_list(const std::string& name)
{
    if (can_open(name.substr(0, AS_GIVEN_PATH_MAX)))
        return true;
    if (name.empty() || name[0] == '/')
        return false;
    for (auto d = deferred_directories.rbegin(); d != deferred_directories.rend(); ++d)
        if (can_open(*d + "/" + name))
            return true;
    for (const PatchPath* p = patch_path_list; p != nullptr; p = p->next)
        if (can_open(std::string(p->directory) + "/" + name))
            return true;
    return false;
}

void read_driver(const OutputDriver& driver, DriverSetup& setup)
{
    setup.mono = (driver.encoding & ENCODING_MONO) != 0;
    setup.sixteen_bit = (driver.encoding & ENCODING_16BIT) != 0;
    setup.rate_button = -1;
    for (size_t i = 0; i < DIALOG_RATES.size(); ++i)
        if (DIALOG_RATES[i] == driver.rate)
            setup.rate_button = static_cast<int32_t>(i);
    setup.envelope_rate = std::to_string(driver.envelope_rate);
    setup.voices = std::to_string(driver.polyphony);
}

void apply_driver(const DriverSetup& setup, OutputDriver& driver)
{
    driver.encoding &= ~ENCODING_MONO;
    if (setup.mono)
        driver.encoding |= ENCODING_MONO;
    driver.encoding &= ~ENCODING_16BIT;
    if (setup.sixteen_bit)
        driver.encoding |= ENCODING_16BIT;
    if (setup.rate_button >= 0 && setup.rate_button < static_cast<int32_t>(DIALOG_RATES.size()))
        driver.rate = DIALOG_RATES[static_cast<size_t>(setup.rate_button)];
    driver.envelope_rate = dialog_envelope_rate(driver.rate, decimal_entry(setup.envelope_rate));
    driver.polyphony = std::clamp(decimal_entry(setup.voices), 1, 128);
}

// Everything but the reverb, which the engine reads afresh every block.
void store_output_setup(const OutputSetup& entries)
{
    store_setting(output_path, entries.output_path);
    fast_attack = entries.fast_attack ? 1 : 0;
    sustain_setting = entries.sustain ? 1 : 0;
    normalize = entries.normalize ? 1 : 0;
    if (entries.midi_mode >= 0 && entries.midi_mode < static_cast<int32_t>(MIDI_MODES.size())) {
        ignored_channels = MIDI_MODES[static_cast<size_t>(entries.midi_mode)].ignored_channels;
        drum_channel = MIDI_MODES[static_cast<size_t>(entries.midi_mode)].drum_channel;
    }
    apply_driver(entries.drivers[0], *output_drivers[0]);
    apply_driver(entries.drivers[1], *output_drivers[1]);
}

}  // namespace

int32_t decimal_entry(const std::string& text)
{
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

int32_t dialog_envelope_rate(int32_t rate, int32_t entered)
{
    const int32_t x = std::clamp(entered, 1000, 8820);
    const int32_t d = std::max((10 * rate / x + 5) / 10, 1);
    return rate / d;
}

GeneralSetup general_setup_values()
{
    return GeneralSetup{.patch_path = patch_path, .patch_config = patch_config, .on_top = on_top != 0};
}

void apply_general_setup(const GeneralSetup& entries)
{
    const std::string new_path = entries.patch_path.substr(0, SETTING_PATH_SIZE - 1);
    const std::string new_config = entries.patch_config.substr(0, SETTING_PATH_SIZE - 1);
    {
        std::unique_lock lock(setup_mutex);
        const bool deferring = playing != 0;
        if (new_path != patch_path) {
            struct stat status;
            if (::stat(new_path.c_str(), &status) != 0) {
                lock.unlock();
                error_box("Unable to open Patch Path");
                lock.lock();
            } else {
                store_setting(patch_path, new_path);
                if (deferring)
                    deferred_directories.push_back(new_path);
                else
                    add_patch_path(patch_path);
            }
        }
        if (new_config != patch_config) {
            const std::string combined = new_path + "/" + new_config;
            bool stored = false;
            if (deferring) {
                // The song keeps its tables; the name is checked now, read between songs.
                for (const std::string& name : {new_config, combined}) {
                    if (found_on_path_list(name)) {
                        store_setting(patch_config, name);
                        deferred_config = name;
                        stored = true;
                        break;
                    }
                }
            } else if (read_patch_config(new_config.c_str()) == 0) {
                store_setting(patch_config, new_config);
                stored = true;
            } else if (read_patch_config(combined.c_str()) == 0) {
                store_setting(patch_config, combined);
                stored = true;
            }
            if (!stored) {
                lock.unlock();
                error_box("Unable to open Patch Config File");
                lock.lock();
            }
        }
    }
    on_top = entries.on_top ? 1 : 0;
    if (shell_view != nullptr)
        shell_view->set_topmost(shell_view->context, on_top != 0);
    save_settings();
}

void apply_deferred_setup()
{
    std::unique_lock lock(setup_mutex);
    for (const std::string& directory : deferred_directories)
        add_patch_path(directory.c_str());
    deferred_directories.clear();
    if (!deferred_config.empty()) {
        // A file that opened but does not read reports its line itself.
        (void)read_patch_config(deferred_config.c_str());
        deferred_config.clear();
    }
    if (deferred_output) {
        const OutputSetup entries = *deferred_output;
        deferred_output.reset();
        lock.unlock();
        store_output_setup(entries);
        save_settings();
    }
}

OutputSetup output_setup_values()
{
    {
        std::lock_guard lock(setup_mutex);
        if (deferred_output)
            return *deferred_output;
    }
    OutputSetup setup;
    setup.output_path = output_path;
    setup.fast_attack = fast_attack != 0;
    setup.sustain = sustain_setting != 0;
    setup.normalize = normalize != 0;
    setup.reverb = effects != 0;
    for (size_t i = 0; i < MIDI_MODES.size(); ++i)
        if (MIDI_MODES[i].ignored_channels == ignored_channels)
            setup.midi_mode = static_cast<int32_t>(i);
    read_driver(*output_drivers[0], setup.drivers[0]);
    setup.reverb_time = std::to_string(reverb_time);
    setup.reverb_volume = std::to_string(reverb_volume);
    read_driver(*output_drivers[1], setup.drivers[1]);
    return setup;
}

void apply_output_setup(const OutputSetup& entries)
{
    effects = entries.reverb ? 1 : 0;
    reverb_time = std::clamp(decimal_entry(entries.reverb_time), 0, 250);
    reverb_volume = std::clamp(decimal_entry(entries.reverb_volume), 0, 100);
    {
        std::lock_guard lock(setup_mutex);
        if (playing != 0) {
            deferred_output = entries;   // stored and saved between songs
            return;
        }
        deferred_output.reset();
    }
    store_output_setup(entries);
    save_settings();
}
