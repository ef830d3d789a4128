#include "engine/render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/playback.h"
#include "instruments/instrument_banks.h"
#include "midi/midi_reader.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"

namespace {

// Whether table 0 had an instrument for each note that fell back to it, now that the
// song's instruments have loaded.
void settle_fallbacks(Engine& engine)
{
    for (int32_t i = 0; i < engine.fallback_slot_count; ++i) {
        FallbackSlot& fallback = engine.fallback_slots[i];
        const Instrument* played = (fallback.drum ? *engine.drum_sets[0] : *engine.melodic_banks[0])[fallback.slot].instrument;
        fallback.fallback_loaded = played != nullptr && played != INSTRUMENT_NEEDED;
    }
}

// Reads, loads and plays the song in `file` (closed here), shown as `name`.
int render_stream(Engine& engine, FILE* file, const char* name)
{
    engine.control_interface->show_file_name(name);
    show_status_text("Reading MIDI");

    copy_engine_settings(engine, *engine.current_output);

    int32_t event_count = 0;
    int32_t length = 0;
    MidiEvent* list = parse_midi_file(engine, file, &event_count, &length);
    std::fclose(file);
    if (list == nullptr)
        return CC_ERROR;

    int32_t argument = 0;
    if (const int command = engine.control_interface->read_command(&argument); command != CC_NONE) {
        std::free(list);
        return command;
    }
    engine.control_interface->show_total_time(length);
    show_status_text("Loading Patches");
    load_needed_instruments(engine);
    settle_fallbacks(engine);

    const int result = play_events(engine, list, length);
    free_song_instruments(engine);
    std::free(list);
    return result;
}

}  // namespace

int render_file(Engine& engine, const char* path)
{
    FILE* file = open_with_path_list(engine, path);
    if (file == nullptr)
        return CC_ERROR;
    return render_stream(engine, file, engine.found_path);
}

int render_midi_bytes(Engine& engine, std::span<const uint8_t> bytes, const char* name)
{
    // fmemopen refuses a size of 0: an empty input reads from one byte already consumed.
    static const char empty = 0;
    void* data = bytes.empty() ? static_cast<void*>(const_cast<char*>(&empty))
                               : static_cast<void*>(const_cast<uint8_t*>(bytes.data()));
    FILE* file = ::fmemopen(data, bytes.empty() ? 1 : bytes.size(), "rb");
    if (file == nullptr)
        return CC_ERROR;
    if (bytes.empty())
        (void)std::fgetc(file);
    return render_stream(engine, file, name);
}

std::string absolute_source(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return name;
    char* here = ::getcwd(nullptr, 0);
    // A current directory that has lost its name is still reached through /proc.
    const std::string base = here != nullptr ? here : "/proc/self/cwd";
    std::free(here);
    return base.back() == '/' ? base + name : base + "/" + name;
}

SourceCheck check_song_source(Engine& engine, const std::string& source)
{
    if (source.size() > static_cast<size_t>(AS_GIVEN_PATH_MAX))
        return SOURCE_NAME_TOO_LONG;
    struct stat info;
    if (::stat(source.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return SOURCE_NOT_REGULAR;
    FILE* song = open_midi_file(engine, source.c_str());
    if (song == nullptr)
        return SOURCE_NOT_OPENED;
    std::fclose(song);
    return SOURCE_OPENS;
}

void begin_song(Engine& engine, uint32_t seed)
{
    engine.random_state = seed;
    reset_midi_reader_state(engine);
    // Marks a failed song may have left would otherwise load for this one.
    free_song_instruments(engine);
    engine.failed_slot_count = 0;
    engine.fallback_slot_count = 0;
}
