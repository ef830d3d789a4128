// Loads arbitrary bytes as a GF1 patch. The first input byte picks the settings the
// loader reads (normalize, fast attack, sustain, a fixed note, amp, pan, the output
// rate that decides filtering); the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_support.h"
#include "instruments/patch_loader.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "records/engine.h"
#include "records/engine_state.h"

namespace {

void quiet_box(MessageBoxOwner, const char*, const char*) {}
void quiet_line(const char*) {}

const std::string& patch_base()
{
    static const std::string base = [] {
        set_message_box_hook(quiet_box);
        set_message_line_hook(quiet_line);
        engine.current_output = &engine.wave_out_driver;
        engine.preparation_budget = FUZZ_PREPARATION_BUDGET;
        return fuzz_temp_dir() + "/input";
    }();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& base = patch_base();
    const uint8_t options = size > 0 ? data[0] : 0;
    const std::string file_name = base + ".pat";
    FILE* file = std::fopen(file_name.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 1)
        std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    engine.normalize = options & 1;
    engine.fast_attack = (options >> 1) & 1;
    engine.sustain_setting = (options >> 2) & 1;
    engine.current_output->rate = (options & 8) ? 22050 : 44100;
    engine.control_rate = (options & 16) ? 3 : 1230;
    const int32_t note = (options & 32) ? 60 : -1;
    const int32_t amp = (options & 64) ? 150 : -1;
    const int32_t pan = (options & 128) ? 200 : -1;

    release_instrument(load_patch(engine, base.c_str(), amp, pan, note));
    return 0;
}
