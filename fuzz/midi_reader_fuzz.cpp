// Feeds arbitrary bytes to the MIDI reader and the event builder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/control_interface.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/output_driver.h"
#include "platform/messages.h"

namespace {

void quiet_box(MessageBoxOwner, const char*, const char*) {}
void quiet_line(const char*) {}
int quiet_message(const char*, ...) { return 0; }

ControlInterface quiet_interface{};

void clear_marks()
{
    for (auto* table : {&melodic_banks, &drum_sets}) {
        for (InstrumentBank* bank : *table) {
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank)
                slot.instrument = nullptr;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        set_message_box_hook(quiet_box);
        set_message_line_hook(quiet_line);
        quiet_interface.message = quiet_message;
        control_interface = &quiet_interface;
        wav_file_driver.rate = 44100;
        set_current_output(&wav_file_driver);
        return true;
    }();
    (void)ready;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr)
        return 0;
    int32_t count = 0, length = 0;
    MidiEvent* events = parse_midi_file(file, &count, &length);
    std::fclose(file);
    if (events != nullptr) {
        // The array must end with the end marker at the song's length.
        if (count < 1 || events[count - 1].type != EV_END || events[count - 1].time != length)
            std::abort();
        for (int32_t i = 1; i < count; ++i) {
            if (events[i].time < events[i - 1].time)
                std::abort();
        }
        std::free(events);
    }
    reset_midi_reader_state();
    clear_marks();
    return 0;
}
