// What the fuzz targets share: silent message hooks, a control record that takes no
// commands, an output driver that drops every block, and one directory per process.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_engine.h"
#include "instruments/patch_loader.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/output_driver.h"

inline void fuzz_quiet_box(MessageBoxOwner, const char*, const char*) {}
inline void fuzz_quiet_line(const char*) {}
inline void fuzz_quiet_status(const char*) {}

inline void install_quiet_message_hooks()
{
    set_message_box_hook(fuzz_quiet_box);
    set_message_line_hook(fuzz_quiet_line);
    set_status_text_hook(fuzz_quiet_status);
}

// A directory of this process's own under $TMPDIR (else /tmp), removed with its
// files when the process exits normally. scripts/fuzz points TMPDIR into the build
// directory, so what a crashed run leaves stays out of the system's /tmp too.
inline const std::string& fuzz_temp_dir()
{
    // Never destroyed: the exit handler still needs the name.
    static const std::string* const dir = [] {
        const char* base = std::getenv("TMPDIR");
        auto* pattern = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                                        "/orvastel-fuzz-XXXXXX");
        if (mkdtemp(pattern->data()) == nullptr)
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_temp_dir(), ignored);
        });
        return pattern;
    }();
    return *dir;
}

inline bool write_whole_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

inline int fuzz_driver_open(Engine&) { return 0; }
inline void fuzz_driver_close(Engine&) {}
inline int fuzz_driver_write(Engine&, int32_t*, int32_t) { return 0; }
inline void fuzz_driver_nothing(Engine&) {}

// Set the format fields before making it current.
inline OutputDriver null_output_driver = {
    .encoding = ENCODING_16BIT, .rate = 44100, .envelope_rate = 1225, .polyphony = 32,
    .handle = -1, .buffer_count = 3,
    .open = fuzz_driver_open, .close = fuzz_driver_close, .write = fuzz_driver_write,
    .drain = fuzz_driver_nothing, .discard = fuzz_driver_nothing, .id = "null", .file_name = nullptr,
};

// The engine polls it per event and per block: it stops the song once the block
// budget is spent, so that no input renders for long.
inline int32_t fuzz_blocks_left = 0;
inline int fuzz_control_open(int, int) { return 0; }
inline int fuzz_control_close() { return 0; }
inline int fuzz_control_read(int32_t*) { return fuzz_blocks_left > 0 ? CC_NONE : CC_STOP; }
inline void fuzz_control_nothing() {}
inline void fuzz_control_nothing_int(int) {}
inline int fuzz_control_file_name(const char*) { return 0; }
inline void fuzz_control_total(int32_t) {}
inline void fuzz_control_time(int32_t) { --fuzz_blocks_left; }
inline int fuzz_control_message(const char*, ...) { return 0; }

inline ControlInterface fuzz_control = {
    .open = fuzz_control_open, .reserved_word = 0, .close = fuzz_control_close, .read_command = fuzz_control_read,
    .reserved_op_a = fuzz_control_nothing, .show_file_name = fuzz_control_file_name,
    .show_total_time = fuzz_control_total, .show_current_time = fuzz_control_time,
    .reserved_op_b = fuzz_control_nothing_int, .message = fuzz_control_message, .opened = 1,
};

// The loader's bounds, lowered so that an input at the bound still runs in well under
// a second with the sanitizers: the refusal path is what is exercised.
inline constexpr PreparationBudget FUZZ_PREPARATION_BUDGET = {
    .patch_frames = int64_t{1} << 18,
    .song_frames = int64_t{1} << 19,
};

// Little-endian fields of an input, reading 0 past its end.
struct FuzzReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
};

// The output formats the targets pick from with one byte: the rate in bits 0-2,
// mono in bit 3, 8-bit in bit 4.
inline void choose_output_format(OutputDriver& driver, uint8_t choice)
{
    static constexpr int32_t rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 4000};
    driver.rate = rates[choice & 7];
    driver.encoding = ((choice & 8) ? ENCODING_MONO : 0) | ((choice & 16) ? 0 : ENCODING_16BIT);
    driver.envelope_rate = std::min<int32_t>(1225, driver.rate);
}
