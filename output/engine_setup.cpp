#include "output/engine_setup.h"

#include <cstdlib>
#include <new>

#include "instruments/instrument_banks.h"
#include "instruments/patch_cache.h"
#include "instruments/patch_loader.h"
#include "output/drivers.h"
#include "output/encoders.h"
#include "output/play_output.h"
#include "records/engine.h"

EngineHandle create_engine(PatchCache* shared)
{
    // The buffers without an initializer of their own (the mix, the reverb's line, the
    // failed-slot record: most of the engine's 760 KB) start at zero from calloc, whose
    // fresh pages the kernel maps on first use: a run that renders nothing touches none
    // of them, where a value-initialising new wrote every page at start-up.
    void* memory = std::calloc(1, sizeof(Engine));
    if (memory == nullptr)
        throw std::bad_alloc();
    EngineHandle engine(new (memory) Engine);
    install_output_drivers(*engine);
    install_encoder_drivers(*engine);
    engine->patch_cache = shared != nullptr ? shared : new PatchCache();
    engine->owns_patch_cache = shared == nullptr;
    return engine;
}

void EngineDeleter::operator()(Engine* engine) const
{
    if (engine == nullptr)
        return;
    wave_out_shutdown(*engine);
    release_play_output(*engine);
    release_encoder_drivers(*engine);
    free_song_instruments(*engine);
    release_instrument(engine->default_instrument);
    for (auto* table : {&engine->melodic_banks, &engine->drum_sets}) {
        for (InstrumentBank* bank : *table) {
            if (bank == nullptr)
                continue;
            for (InstrumentSlot& slot : *bank)
                std::free(slot.name);
            if (bank != &engine->melodic_bank_0 && bank != &engine->drum_set_0)
                std::free(bank);
        }
    }
    for (PatchPath* p = engine->patch_path_list; p != nullptr;) {
        PatchPath* const next = p->next;
        std::free(p->directory);
        std::free(p);
        p = next;
    }
    // After every instrument: they hold references into it.
    if (engine->owns_patch_cache)
        delete engine->patch_cache;
    engine->~Engine();
    std::free(engine);
}
