#include "midi/event_builder.h"

#include <array>
#include <bitset>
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

// The exact position of a tick through the tempo map, in units of 1 / (time base ×
// 1,000,000) output samples: whole-song integer arithmetic, so nothing is lost from one
// event to the next. 2^31 ticks × 2^24 microseconds × 192000 Hz needs 73 bits.
__extension__ typedef __int128 ExactUnits;

struct TempoClock {
    ExactUnits units_at_change = 0;   // the position of the last tempo change
    int64_t tick_at_change = 0;
    int64_t tempo = 500000;
    int64_t rate;
    int64_t divisor;                  // time base × 1,000,000

    ExactUnits units(int32_t tick) const { return units_at_change + (tick - tick_at_change) * ExactUnits{tempo} * rate; }

    // The tick's position rounded to the nearest sample, the one rounding it gets.
    int64_t sample(int32_t tick) const
    {
        const ExactUnits u = units(tick);
        const ExactUnits rounded = u >= 0 ? (2 * u + divisor) / (2 * divisor) : -((-2 * u + divisor) / (2 * divisor));
        return static_cast<int64_t>(rounded);
    }

    void change_tempo(int32_t tick, int64_t new_tempo)
    {
        units_at_change = units(tick);
        tick_at_change = tick;
        tempo = new_tempo;
    }
};

// A note that asks for a bank or drum set the configuration does not create plays
// table 0's slot: recorded once per slot asked for, for the front end's report.
void note_fallback(Engine& engine, std::bitset<2 * 128 * 128>& seen, bool drum, int32_t table, int32_t slot)
{
    const size_t key = (drum ? 128 * 128 : 0) + static_cast<size_t>(table) * 128 + static_cast<size_t>(slot);
    if (seen[key] || engine.fallback_slot_count >= FALLBACK_SLOT_CAPACITY)
        return;
    seen[key] = true;
    engine.fallback_slots[engine.fallback_slot_count++] = {.drum = drum, .fallback_loaded = false, .table = table, .slot = slot};
}

}  // namespace

int64_t skipped_lead_in(const Engine& engine) { return engine.lead_in; }

MidiEvent* build_event_list(Engine& engine, TrackEvent* list, int32_t track_event_count, int32_t time_base, int32_t* event_count,
                            int32_t* song_length)
{
    *event_count = 0;
    *song_length = 0;
    engine.lead_in = 0;
    engine.fallback_slot_count = 0;
    if (track_event_count >= INT32_MAX / static_cast<int32_t>(sizeof(MidiEvent))) {
        free_track_events(list);
        engine.control_interface->message("MIDI file too long");
        return nullptr;
    }
    auto* events = static_cast<MidiEvent*>(
        checked_alloc(engine, (track_event_count + 1) * static_cast<int32_t>(sizeof(MidiEvent))));

    // The bank and drum set each channel asked for, where the tracked one is 0 instead.
    std::array<int32_t, 16> bank{}, drum_set{}, program{}, asked_bank{}, asked_drum_set{};
    program.fill(engine.default_program);
    std::bitset<2 * 128 * 128> fallback_seen;
    double tick_samples = samples_per_tick(engine, 500000, time_base);
    TempoClock clock{.rate = engine.current_output->rate, .divisor = int64_t{time_base} * 1000000};
    const bool exact = engine.exact_timing;
    int64_t total = 0;
    int32_t previous_tick = 0;
    bool note_seen = false, started = false;
    int32_t count = 0;

    for (const TrackEvent* e = list; e != nullptr; e = e->next) {
        if (exact) {
            // Every node from its own tick, rounded once: times never drift from the file's.
            if (started) {
                total = clock.sample(e->time) - engine.lead_in;
                if (total > INT32_MAX)
                    break;
            } else {
                engine.lead_in = clock.sample(e->time);
            }
        } else if (started) {
            // Each interval is truncated on its own, at the tempo in force before the node.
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
            const int32_t tempo = e->data1 * 65536 + e->data2 * 256 + e->channel;
            tick_samples = samples_per_tick(engine, tempo, time_base);
            clock.change_tempo(e->time, tempo);
            retained = false;
        } else if (engine.ignored_channels & (1 << c)) {
            retained = false;
        } else if (e->type == EV_BANK) {
            if (c == engine.drum_channel) {
                retained = false;
            } else {
                asked_bank[c] = out.data1;
                if (engine.melodic_banks[out.data1] == nullptr)
                    out.data1 = 0;
                retained = out.data1 != bank[c];
                bank[c] = out.data1;
            }
        } else if (e->type == EV_PROGRAM) {
            if (c == engine.drum_channel) {
                asked_drum_set[c] = out.data1;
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
            if (c == engine.drum_channel) {
                mark_needed(engine.drum_sets[drum_set[c]], e->data1);
                if (asked_drum_set[c] != drum_set[c])
                    note_fallback(engine, fallback_seen, true, asked_drum_set[c], e->data1);
            } else if (program[c] != -1) {
                mark_needed(engine.melodic_banks[bank[c]], program[c]);
                if (asked_bank[c] != bank[c])
                    note_fallback(engine, fallback_seen, false, asked_bank[c], program[c]);
            }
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
