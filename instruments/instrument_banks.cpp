/*
 * Turns the slots marked INSTRUMENT_NEEDED in the bank tables into loaded instruments, and
 * releases them again. The numbered tables are loaded before table 0, because a slot without a
 * patch name passes its mark on to the same slot there. The failures gathered in
 * engine.failed_slots on the way are checked at the end against what table 0 then holds. Tables
 * 1..127 may be null, but both tables 0 must exist before loading.
 */
#include "instruments/instrument_banks.h"

#include "instruments/patch_config.h"
#include "instruments/patch_loader.h"
#include "platform/stop_signals.h"
#include "records/engine.h"

namespace {

// fallback_loaded starts false because table 0 is loaded last; load_needed_instruments settles it
// once that is done.
void record_failure(Engine& engine, bool drum, bool named, int32_t table, int32_t slot)
{
    engine.failed_slots[engine.failed_slot_count++] = {.drum = drum, .named = named, .fallback_loaded = false,
                                         .table = table, .slot = slot};
}

// Loads the marked slots of one table. A slot without a patch hands its mark to
// the same slot of table 0, which the note-on lookup falls back to.
int32_t load_table(Engine& engine, InstrumentBank& table, int32_t number, InstrumentBank& table_zero, bool drums)
{
    int32_t failures = 0;
    for (int32_t s = 0; s < 128; ++s) {
        InstrumentSlot& slot = table[s];
        // Empty slots and slots already loaded are left alone, so calling again loads only what
        // has been marked since.
        if (slot.instrument != INSTRUMENT_NEEDED)
            continue;
        // After a stop the song is not played: the rest is cleared, and nothing is
        // recorded as a fault of the patch set.
        if (stop_requested()) {
            slot.instrument = nullptr;
            ++failures;
            continue;
        }
        if (slot.name != nullptr) {
            // A drum slot's number stands in as its key when no note was configured: drum slot 38
            // with note -1 loads with key 38. A melodic slot passes its -1 on, which asks for no
            // fixed key.
            const int32_t key = slot.note == -1 && drums ? s : slot.note;
            slot.instrument = load_patch(engine, slot.name, slot.amp, slot.pan, key);
            if (slot.instrument == nullptr) {
                // A load cut short by a stop also gives null; it is counted, but not recorded
                // against the patch.
                if (!stop_requested())
                    record_failure(engine, drums, true, number, s);
                ++failures;
            }
            continue;
        }
        // A slot of table 0 that is already loaded or marked keeps what it has.
        if (number != 0 && table_zero[s].instrument == nullptr)
            table_zero[s].instrument = INSTRUMENT_NEEDED;
        slot.instrument = nullptr;
        record_failure(engine, drums, false, number, s);
        ++failures;
    }
    return failures;
}

void free_table(InstrumentBank& table)
{
    for (InstrumentSlot& slot : table) {
        // INSTRUMENT_NEEDED is a mark and not an allocated instrument, so it must not reach
        // release_instrument.
        if (slot.instrument != nullptr && slot.instrument != INSTRUMENT_NEEDED)
            release_instrument(slot.instrument);
        slot.instrument = nullptr;
    }
}

}  // namespace

// Table 0 of each kind comes last: the other tables can mark slots in it.
int32_t load_needed_instruments(Engine& engine)
{
    int32_t failures = 0;
    engine.failed_slot_count = 0;
    // Restarts the count of fixed-note frames that load_patch adds to and holds against the song's
    // budget.
    begin_song_preparation(engine);
    for (int32_t t = 1; t < 128; ++t) {
        if (engine.melodic_banks[t] != nullptr)
            failures += load_table(engine, *engine.melodic_banks[t], t, *engine.melodic_banks[0], false);
        if (engine.drum_sets[t] != nullptr)
            failures += load_table(engine, *engine.drum_sets[t], t, *engine.drum_sets[0], true);
    }
    failures += load_table(engine, *engine.melodic_banks[0], 0, *engine.melodic_banks[0], false);
    failures += load_table(engine, *engine.drum_sets[0], 0, *engine.drum_sets[0], true);
    for (int32_t i = 0; i < engine.failed_slot_count; ++i) {
        FailedSlot& failed = engine.failed_slots[i];
        const Instrument* fallback = (failed.drum ? *engine.drum_sets[0] : *engine.melodic_banks[0])[failed.slot].instrument;
        // A failure in table 0 has nothing further to fall back on. If slot 40 of bank 5 has no
        // name but slot 40 of table 0 loads, the entry gets true here, yet still counts in the
        // returned total.
        failed.fallback_loaded = failed.table != 0 && fallback != nullptr && fallback != INSTRUMENT_NEEDED;
    }
    return failures;
}

void free_song_instruments(Engine& engine)
{
    for (int32_t t = 0; t < 128; ++t) {
        if (engine.melodic_banks[t] != nullptr)
            free_table(*engine.melodic_banks[t]);
        if (engine.drum_sets[t] != nullptr)
            free_table(*engine.drum_sets[t]);
    }
}

int32_t load_default_instrument(Engine& engine, const char* name)
{
    Instrument* instrument = load_patch(engine, name, -1, -1, -1);
    if (instrument == nullptr)
        return -1;
    // The old default is released only after the new one has loaded, so a failed load leaves it
    // usable.
    release_instrument(engine.default_instrument);
    engine.default_instrument = instrument;
    engine.default_program = -1;
    return 0;
}
