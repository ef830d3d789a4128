// Feeds arbitrary text to the patch configuration reader and checks what it stored.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_engine.h"
#include "instruments/patch_config.h"
#include "platform/messages.h"
#include "records/engine.h"

namespace {

void quiet_line(const char*) {}
void quiet_box(MessageBoxOwner, const char*, const char*) {}

// Every value the reader stores stays in its documented range.
void check_and_clear(std::array<InstrumentBank*, 128>& table)
{
    for (int32_t b = 0; b < 128; ++b) {
        InstrumentBank* bank = table[b];
        if (bank == nullptr)
            continue;
        for (InstrumentSlot& slot : *bank) {
            // A slot with a name was filled by the reader; its instrument must still be null,
            // since reading a configuration loads no patch.
            if (slot.name != nullptr &&
                (slot.note < -1 || slot.note > 127 || slot.amp < -1 || slot.amp > 800 || slot.pan < -1 ||
                 slot.pan > 127 || slot.instrument != nullptr))
                std::abort();
            std::free(slot.name);
            // The engine outlives the input, so a slot left filled would be checked again as if
            // the next input had set it.
            slot = InstrumentSlot{};
        }
        // Bank 0 is emptied but stays allocated; the others are freed and their pointers nulled,
        // so the next input starts without them.
        if (b != 0) {
            std::free(bank);
            table[b] = nullptr;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = [] {
        set_message_line_hook(quiet_line);
        set_message_box_hook(quiet_box);
        return memfd_create("patch-config", 0);
    }();
    // The reader takes a path, and this one opens the memory file without touching a disk.
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Truncating first matters: a shorter input would otherwise keep the tail of the longer one
    // before it.
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const int result = read_patch_config(engine, path.c_str());
    if (result != 0 && result != -2)
        std::abort();
    // The length must stay below the array size to leave room for the terminator.
    if (std::strlen(engine.default_instrument_name) >= DEFAULT_INSTRUMENT_NAME_SIZE)
        std::abort();
    check_and_clear(engine.melodic_banks);
    check_and_clear(engine.drum_sets);
    engine.default_instrument_name[0] = '\0';
    return 0;
}
