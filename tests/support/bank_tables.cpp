#include "tests/support/bank_tables.h"

#include <cstdlib>

#include "instruments/patch_config.h"

void reset_bank_tables()
{
    for (auto* table : {&melodic_banks, &drum_sets}) {
        for (int32_t b = 0; b < 128; ++b) {
            InstrumentBank* bank = (*table)[b];
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank) {
                std::free(slot.name);
                slot = InstrumentSlot{};
            }
            if (b != 0) {
                std::free(bank);
                (*table)[b] = nullptr;
            }
        }
    }
    default_instrument_name[0] = '\0';
}
