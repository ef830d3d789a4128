#include "app/setup_dialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/play_list.h"
#include "app/settings.h"
#include "app/shell_engine.h"
#include "app/shell_view.h"
#include "orvastel/orvastel.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "records/engine.h"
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

// Reads a configuration file as read_patch_config does, with its messages, into
// scratch tables that are thrown away: the check of a file while a song plays, with
// the play thread held, so that the song's own tables stay as they are. The
// directories still waiting to be added are searched first, as they will be.
int read_into_scratch_tables(const std::string& name)
{
    Engine& engine = shell_engine();
    const std::array<InstrumentBank*, 128> melodic = engine.melodic_banks, drums = engine.drum_sets;
    std::array<char, DEFAULT_INSTRUMENT_NAME_SIZE> default_name;
    std::memcpy(default_name.data(), engine.default_instrument_name, default_name.size());
    std::array<char, FOUND_PATH_SIZE> found;
    std::memcpy(found.data(), engine.found_path, found.size());
    PatchPath* const path_list = engine.patch_path_list;

    auto scratch_melodic = std::make_unique<InstrumentBank>();
    auto scratch_drums = std::make_unique<InstrumentBank>();
    engine.melodic_banks.fill(nullptr);
    engine.drum_sets.fill(nullptr);
    engine.melodic_banks[0] = scratch_melodic.get();
    engine.drum_sets[0] = scratch_drums.get();
    std::vector<PatchPath> waiting(deferred_directories.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
        waiting[i] = PatchPath{.next = engine.patch_path_list, .directory = deferred_directories[i].data()};
        engine.patch_path_list = &waiting[i];
    }

    const int result = read_patch_config(engine, name.c_str());

    for (auto* table : {&engine.melodic_banks, &engine.drum_sets}) {
        for (InstrumentBank* bank : *table) {
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank)
                std::free(slot.name);
            if (bank != scratch_melodic.get() && bank != scratch_drums.get())
                std::free(bank);
        }
    }
    engine.melodic_banks = melodic;
    engine.drum_sets = drums;
    std::memcpy(engine.default_instrument_name, default_name.data(), default_name.size());
    std::memcpy(engine.found_path, found.data(), found.size());
    engine.patch_path_list = path_list;
    return result;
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
    Engine& engine = shell_engine();
    store_setting(output_path, entries.output_path);
    engine.fast_attack = entries.fast_attack ? 1 : 0;
    engine.sustain_setting = entries.sustain ? 1 : 0;
    engine.normalize = entries.normalize ? 1 : 0;
    if (entries.midi_mode >= 0 && entries.midi_mode < static_cast<int32_t>(MIDI_MODES.size())) {
        engine.ignored_channels = MIDI_MODES[static_cast<size_t>(entries.midi_mode)].ignored_channels;
        engine.drum_channel = MIDI_MODES[static_cast<size_t>(entries.midi_mode)].drum_channel;
    }
    apply_driver(entries.drivers[0], *engine.output_drivers[0]);
    apply_driver(entries.drivers[1], *engine.output_drivers[1]);
}

}  // namespace

int32_t decimal_entry(const std::string& text)
{
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The rule lives with the public interface, which other programs use too.
int32_t dialog_envelope_rate(int32_t rate, int32_t entered) { return orvastel::envelope_rate_for_entry(rate, entered); }

GeneralSetup general_setup_values()
{
    return GeneralSetup{.patch_path = patch_path, .patch_config = patch_config, .on_top = on_top != 0};
}

void apply_general_setup(const GeneralSetup& entries)
{
    Engine& engine = shell_engine();
    const std::string new_path = entries.patch_path.substr(0, SETTING_PATH_SIZE - 1);
    const std::string new_config = entries.patch_config.substr(0, SETTING_PATH_SIZE - 1);
    if (engine.playing == 0)
        apply_deferred_setup();   // left by a song that ended by itself: searched as when idle
    if (new_path != patch_path) {
        struct stat status;
        if (::stat(new_path.c_str(), &status) != 0) {
            error_box("Unable to open Patch Path");
        } else {
            std::lock_guard lock(setup_mutex);
            store_setting(patch_path, new_path);
            if (engine.playing != 0)
                deferred_directories.push_back(new_path);
            else
                add_patch_path(engine, patch_path);
        }
    }
    if (new_config != patch_config) {
        const std::string combined = new_path + "/" + new_config;
        const std::string* accepted = nullptr;
        if (hold_play_thread()) {
            // Checked now, as when idle, box included; read into the tables between songs.
            for (const std::string* name : {&new_config, &combined}) {
                std::lock_guard lock(setup_mutex);
                if (read_into_scratch_tables(*name) == 0) {
                    accepted = name;
                    store_setting(patch_config, *name);
                    deferred_config = *name;
                    break;
                }
            }
            release_play_thread();
        } else {
            std::lock_guard lock(setup_mutex);
            for (const std::string* name : {&new_config, &combined}) {
                if (read_patch_config(engine, name->c_str()) == 0) {
                    accepted = name;
                    store_setting(patch_config, *name);
                    break;
                }
            }
        }
        if (accepted == nullptr)
            error_box("Unable to open Patch Config File");
    }
    {
        std::lock_guard lock(setup_mutex);   // the play thread's save between songs reads it
        on_top = entries.on_top ? 1 : 0;
    }
    if (shell_view != nullptr)
        shell_view->set_topmost(shell_view->context, on_top != 0);
    {
        std::lock_guard lock(setup_mutex);
        save_settings();
    }
    if (engine.playing == 0)
        apply_deferred_setup();   // the song ended meanwhile: nothing waits for a gap
}

void apply_deferred_setup()
{
    Engine& engine = shell_engine();
    std::lock_guard lock(setup_mutex);
    for (const std::string& directory : deferred_directories)
        add_patch_path(engine, directory.c_str());
    deferred_directories.clear();
    if (!deferred_config.empty()) {
        // Checked when it was confirmed; a file changed since reports its line itself.
        (void)read_patch_config(engine, deferred_config.c_str());
        deferred_config.clear();
    }
    if (deferred_output) {
        // Under the lock: the window thread reads these fields for its dialog and its saves.
        store_output_setup(*deferred_output);
        deferred_output.reset();
        save_settings();
    }
}

OutputSetup output_setup_values()
{
    Engine& engine = shell_engine();
    std::lock_guard lock(setup_mutex);
    if (deferred_output)
        return *deferred_output;
    OutputSetup setup;
    setup.output_path = output_path;
    setup.fast_attack = engine.fast_attack != 0;
    setup.sustain = engine.sustain_setting != 0;
    setup.normalize = engine.normalize != 0;
    setup.reverb = engine.effects != 0;
    for (size_t i = 0; i < MIDI_MODES.size(); ++i)
        if (MIDI_MODES[i].ignored_channels == engine.ignored_channels)
            setup.midi_mode = static_cast<int32_t>(i);
    read_driver(*engine.output_drivers[0], setup.drivers[0]);
    setup.reverb_time = std::to_string(engine.reverb_time);
    setup.reverb_volume = std::to_string(engine.reverb_volume);
    read_driver(*engine.output_drivers[1], setup.drivers[1]);
    return setup;
}

void apply_output_setup(const OutputSetup& entries)
{
    Engine& engine = shell_engine();
    engine.effects = entries.reverb ? 1 : 0;
    engine.reverb_time = std::clamp(decimal_entry(entries.reverb_time), 0, 250);
    engine.reverb_volume = std::clamp(decimal_entry(entries.reverb_volume), 0, 100);
    std::lock_guard lock(setup_mutex);
    if (engine.playing != 0) {
        deferred_output = entries;   // stored and saved between songs
        return;
    }
    deferred_output.reset();
    store_output_setup(entries);
    save_settings();
}
