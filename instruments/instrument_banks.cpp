#include "instruments/instrument_banks.h"

#include "instruments/patch_config.h"

namespace {

template <typename Visit>
void for_each_table(Visit visit)
{
    for (int32_t t = 0; t < 128; ++t) {
        if (melodic_banks[t] != nullptr)
            visit(*melodic_banks[t]);
        if (drum_sets[t] != nullptr)
            visit(*drum_sets[t]);
    }
}

}  // namespace

// Patch loading arrives with the instrument loader: until then every marked slot
// ends empty and counts as a failure.
int32_t load_needed_instruments()
{
    int32_t failures = 0;
    for_each_table([&](InstrumentBank& bank) {
        for (InstrumentSlot& slot : bank) {
            if (slot.instrument == INSTRUMENT_NEEDED) {
                slot.instrument = nullptr;
                ++failures;
            }
        }
    });
    return failures;
}

void free_song_instruments()
{
    for_each_table([](InstrumentBank& bank) {
        for (InstrumentSlot& slot : bank)
            slot.instrument = nullptr;
    });
}

int32_t load_default_instrument(const char*)
{
    return -1;
}
