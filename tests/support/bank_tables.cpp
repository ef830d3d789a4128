/*
 * Empties the shared test engine's melodic banks and drum sets, freeing each slot's name before
 * the slot that holds its pointer is overwritten.
 */
#include "tests/support/bank_tables.h"

#include <cstdlib>

#include "instruments/patch_config.h"
#include "records/engine.h"
#include "tests/support/test_engine.h"

void reset_bank_tables()
{
    for (auto* table : {&engine.melodic_banks, &engine.drum_sets}) {
        for (int32_t b = 0; b < 128; ++b) {
            InstrumentBank* bank = (*table)[b];
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank) {
                std::free(slot.name);
                slot = InstrumentSlot{};
            }
            // Number 0 stays allocated in both tables; the others are freed and nulled, so a
            // second reset skips them.
            if (b != 0) {
                std::free(bank);
                (*table)[b] = nullptr;
            }
        }
    }
    engine.default_instrument_name[0] = '\0';
}
