#include "midi/event_builder.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "instruments/patch_config.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"

namespace {

double samples_per_tick(Engine& engine, int32_t tempo, int32_t time_base)
{
    return (static_cast<double>(engine.current_output->rate) * tempo) / (static_cast<double>(time_base) * 1000000.0);
}

void mark_needed(InstrumentBank* bank, int32_t slot)
{
    if (bank != nullptr && (*bank)[slot].instrument == nullptr)
        (*bank)[slot].instrument = INSTRUMENT_NEEDED;
}

}  // namespace

int64_t skipped_lead_in(const Engine& engine) { return engine.lead_in; }

MidiEvent* build_event_list(Engine& engine, TrackEvent* list, int32_t track_event_count, int32_t time_base, int32_t* event_count,
                            int32_t* song_length)
{
    *event_count = 0;
    *song_length = 0;
    engine.lead_in = 0;
    if (track_event_count >= INT32_MAX / static_cast<int32_t>(sizeof(MidiEvent))) {
        free_track_events(list);
        engine.control_interface->message("MIDI file too long");
        return nullptr;
    }
    auto* events = static_cast<MidiEvent*>(
        checked_alloc(engine, (track_event_count + 1) * static_cast<int32_t>(sizeof(MidiEvent))));

    std::array<int32_t, 16> bank{}, drum_set{}, program{};
    program.fill(engine.default_program);
    double tick_samples = samples_per_tick(engine, 500000, time_base);
    int64_t total = 0;
    int32_t previous_tick = 0;
    bool note_seen = false, started = false;
    int32_t count = 0;

    for (const TrackEvent* e = list; e != nullptr; e = e->next) {
        // Each interval is truncated on its own, at the tempo in force before the node.
        if (started) {
            total += static_cast<int64_t>(std::trunc((e->time - previous_tick) * tick_samples));
            if (total > INT32_MAX)
                break;
        } else {
            engine.lead_in += static_cast<int64_t>(std::trunc((e->time - previous_tick) * tick_samples));
        }
        const int32_t c = e->channel & 15;
        bool retained = true;
        MidiEvent out{static_cast<int32_t>(total), e->channel, e->type, e->data1, e->data2};
        if (e->type == EV_TEMPO) {
            tick_samples = samples_per_tick(engine, e->data1 * 65536 + e->data2 * 256 + e->channel, time_base);
            retained = false;
        } else if (engine.ignored_channels & (1 << c)) {
            retained = false;
        } else if (e->type == EV_BANK) {
            if (c == engine.drum_channel) {
                retained = false;
            } else {
                if (engine.melodic_banks[out.data1] == nullptr)
                    out.data1 = 0;
                retained = out.data1 != bank[c];
                bank[c] = out.data1;
            }
        } else if (e->type == EV_PROGRAM) {
            if (c == engine.drum_channel) {
                if (engine.drum_sets[out.data1] == nullptr)
                    out.data1 = 0;
                retained = out.data1 != drum_set[c];
                drum_set[c] = out.data1;
            } else if (program[c] == -1 || program[c] == out.data1) {
                retained = false;
            } else {
                program[c] = out.data1;
            }
        } else if (e->type == EV_NOTE_ON) {
            note_seen = true;
            if (c == engine.drum_channel)
                mark_needed(engine.drum_sets[drum_set[c]], e->data1);
            else if (program[c] != -1)
                mark_needed(engine.melodic_banks[bank[c]], program[c]);
        }
        if (retained)
            events[count++] = out;
        previous_tick = e->time;
        started = note_seen;
    }
    free_track_events(list);
    if (total > INT32_MAX) {
        std::free(events);
        engine.control_interface->message("MIDI file too long");
        return nullptr;
    }
    events[count++] = MidiEvent{static_cast<int32_t>(total), 0, EV_END, 0, 0};
    *event_count = count;
    *song_length = static_cast<int32_t>(total);
    return events;
}
