// Parses MIDI bytes the way the render entry does, for the reader and builder tests.
#pragma once
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/bank_tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/test_engine.h"

// Bytes pass through a temporary stream into the reader, and its event array comes back as a
// vector that body() filters and describe() turns into strings for comparison. The reader works on
// the global engine, so its settings and carried-over state shape the result. MidiTest therefore
// sets known values before a test and puts the saved ones back afterwards. parse_bytes() resets
// nothing itself, so two calls within one test share state such as the running status.
struct Parsed {
    bool ok = false;
    std::vector<MidiEvent> events;   // end marker included
    // In output samples. A delta before the end-of-track message adds nothing to it.
    int32_t length = 0;
};

inline Parsed parse_bytes(const std::string& bytes)
{
    FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // The position is behind the last byte written, so without this the reader would start at the
    // end of the data.
    std::rewind(file);
    Parsed p;
    int32_t count = 0;
    MidiEvent* events = parse_midi_file(engine, file, &count, &p.length);
    std::fclose(file);
    // Null means the parse failed: ok stays false and events stays empty. Otherwise the array
    // belongs to the caller, so it is copied and then freed.
    if (events != nullptr) {
        p.ok = true;
        p.events.assign(events, events + count);
        std::free(events);
    }
    return p;
}

// The events without the list head and the end marker.
inline std::vector<MidiEvent> body(const Parsed& p)
{
    std::vector<MidiEvent> out;
    for (const MidiEvent& e : p.events) {
        if (e.type != EV_START && e.type != EV_END)
            out.push_back(e);
    }
    return out;
}

// One event as "time channel kind data1 data2", so a failed comparison reads plainly.
inline std::string describe(const MidiEvent& e)
{
    // Indexed by the event type's value, so the order must match the EV_ constants.
    static const char* const kinds[] = {"start", "tempo",  "bank",  "program", "on",         "off",
                                        "press", "volume", "expr",  "pan",     "sustain",    "range",
                                        "bend",  "sounds_off", "reset", "notes_off"};
    // The table has 16 names. EV_END is tested separately, and an unknown type prints as its
    // number.
    const std::string kind = e.type < 16 ? kinds[e.type] : e.type == EV_END ? "end" : std::to_string(e.type);
    return std::to_string(e.time) + " c" + std::to_string(e.channel) + " " + kind + " " + std::to_string(e.data1) +
           " " + std::to_string(e.data2);
}

inline std::vector<std::string> describe(const std::vector<MidiEvent>& events)
{
    std::vector<std::string> out;
    for (const MidiEvent& e : events)
        out.push_back(describe(e));
    return out;
}

class MidiTest : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_output_ = engine.current_output;
        saved_drum_channel_ = engine.drum_channel;
        saved_ignored_channels_ = engine.ignored_channels;
        saved_default_program_ = engine.default_program;
        // At 500000 microseconds per quarter, 8000 Hz gives 4000 samples for 4000 ticks.
        use_capture_driver(8000, ENCODING_16BIT);   // with time base 4000: one sample per tick
        reset_bank_tables();
        // Running status and parameter selectors outlive a parse, so an earlier test could
        // otherwise change how a file opening with data bytes reads.
        reset_midi_reader_state(engine);
        engine.drum_channel = 9;
        engine.ignored_channels = 0;
        engine.default_program = 0;
        engine.exact_timing = false;
    }
    void TearDown() override
    {
        reset_bank_tables();
        reset_midi_reader_state(engine);
        engine.drum_channel = saved_drum_channel_;
        engine.ignored_channels = saved_ignored_channels_;
        engine.default_program = saved_default_program_;
        engine.exact_timing = false;
        set_current_output(engine, saved_output_);
    }
    // Makes melodic bank or drum set `number` exist, as a configuration line would.
    static void define_bank(std::array<InstrumentBank*, 128>& table, int number)
    {
        // The zeroed bank holds no instruments. The index is unchecked and must be 0 to 127.
        table[number] = static_cast<InstrumentBank*>(std::calloc(1, sizeof(InstrumentBank)));
    }
    OutputDriver* saved_output_ = nullptr;
    int32_t saved_drum_channel_ = 0;
    int32_t saved_ignored_channels_ = 0;
    int32_t saved_default_program_ = 0;
};
