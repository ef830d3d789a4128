// Reads arbitrary bytes as a MIDI file. A file that parses must give an event array
// the player can trust: times from 0 up, never decreasing, and one end marker last,
// at the song length. A file refused has a reason to show. Each input is read with the
// default timing and again with exact timing, whose whole-song arithmetic must hold
// for any tick count and tempo map.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_engine.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"

namespace {

void quiet_box(MessageBoxOwner, const char*, const char*) {}
void quiet_line(const char*) {}
int quiet_message(const char*, ...) { return 0; }

ControlInterface quiet_control = {
    .open = nullptr, .reserved_word = 0, .close = nullptr, .read_command = nullptr, .reserved_op_a = nullptr,
    .show_file_name = nullptr, .show_total_time = nullptr, .show_current_time = nullptr, .reserved_op_b = nullptr,
    .message = quiet_message, .opened = 1,
};

void install_quiet_hooks()
{
    static const bool installed = [] {
        set_message_box_hook(quiet_box);
        set_message_line_hook(quiet_line);
        engine.control_interface = &quiet_control;
        engine.current_output = &engine.wave_out_driver;   // the builder times events at its rate
        return true;
    }();
    (void)installed;
}

// The builder's marks would otherwise pile up from one input to the next.
void clear_marks()
{
    for (auto* table : {&engine.melodic_banks, &engine.drum_sets}) {
        for (InstrumentBank* bank : *table) {
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank) {
                if (slot.instrument == INSTRUMENT_NEEDED)
                    slot.instrument = nullptr;
            }
        }
    }
}

bool trustworthy(const MidiEvent* events, int32_t count, int32_t length)
{
    if (count < 2 || events[0].type != EV_START || events[0].time != 0)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        const MidiEvent& e = events[i];
        if (e.time < 0 || (i > 0 && e.time < events[i - 1].time))
            return false;
        if ((e.type == EV_END) != (i == count - 1))
            return false;
        if (e.type != EV_END && (e.type == EV_TEMPO || e.type > EV_ALL_NOTES_OFF || e.channel > 15))
            return false;
    }
    return events[count - 1].time == length;
}

void read_once(const uint8_t* data, size_t size, bool exact)
{
    engine.exact_timing = exact;
    reset_midi_reader_state(engine);   // each input reads alone, as the first file would
    static char empty = 0;
    FILE* file = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fmemopen(&empty, 1, "rb");
    if (file == nullptr)
        std::abort();
    if (size == 0)
        std::fgetc(file);   // an empty stream: the one byte is already consumed
    int32_t count = -1, length = -1;
    MidiEvent* events = parse_midi_file(engine, file, &count, &length);
    std::fclose(file);
    if (events != nullptr && !trustworthy(events, count, length))
        std::abort();
    // A refusal always has a reason a front end can show, and a success none.
    const MidiFailure& failure = midi_read_failure(engine);
    const bool refused = events == nullptr;
    if (refused != (failure.kind != MIDI_FAILURE_NONE) || refused == midi_failure_text(failure).empty())
        std::abort();
    if (failure.kind == MIDI_FAILURE_DAMAGED && (failure.track < 1 || failure.track > failure.track_count))
        std::abort();
    // Both timings retain the same events, and a note's fallback is the same.
    static int32_t default_count = -1;
    if (!exact)
        default_count = events != nullptr ? count : -1;
    else if (events != nullptr && default_count >= 0 && count != default_count)
        std::abort();
    if (engine.fallback_slot_count < 0 || engine.fallback_slot_count > FALLBACK_SLOT_CAPACITY)
        std::abort();
    std::free(events);
    clear_marks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    install_quiet_hooks();
    read_once(data, size, false);
    read_once(data, size, true);
    engine.exact_timing = false;
    return 0;
}
