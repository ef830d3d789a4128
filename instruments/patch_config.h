// The patch configuration file and the bank tables it fills.
#pragma once
#include <array>
#include <cstdint>

struct Instrument;

struct InstrumentSlot {
    int32_t note;             // fixed key 0..127; -1 = none
    int32_t amp;              // percent 0..800; -1 = not given
    int32_t pan;              // 0..127; -1 = the patch's own panning
    Instrument* instrument;   // null, INSTRUMENT_NEEDED, or loaded
    char* name;               // patch file name without ".pat"; null = no patch
};

using InstrumentBank = std::array<InstrumentSlot, 128>;

// Wanted by the current song and not loaded yet: the all-ones pointer value.
inline Instrument* const INSTRUMENT_NEEDED = reinterpret_cast<Instrument*>(~uintptr_t{0});

// Indexed by bank number; entry 0 always exists, others once the file creates them.
extern std::array<InstrumentBank*, 128> melodic_banks;
extern std::array<InstrumentBank*, 128> drum_sets;

inline constexpr int32_t DEFAULT_INSTRUMENT_NAME_SIZE = 256;
extern char default_instrument_name[DEFAULT_INSTRUMENT_NAME_SIZE];

// 0: read to the end; -1: could not be opened (not reported); -2: a syntax or read
// error, reported once, with what the earlier lines defined kept. A file larger than
// PATCH_CONFIG_SIZE_MAX is a read error (real ones are a few kilobytes; /dev/zero would
// never end). A stop request (stop_requested()) ends the reading with -2, silently.
[[nodiscard]] int read_patch_config(const char* file_name);
inline constexpr int64_t PATCH_CONFIG_SIZE_MAX = int64_t{4} << 20;   // 4 MiB

// Why the last read_patch_config stopped, for a front end that explains it.
struct PatchConfigFailure {
    int32_t line;           // 1-based; 0 when it was not opened, or failed reading
    int32_t error;          // 41000..41009 for a line, else 0
    int system_error;       // errno of a failed read (or open; EFBIG: too large), else 0
    char path[4096];        // the name it was opened under; empty when not found
};
extern PatchConfigFailure patch_config_failure;

// What a line error code means, in a few words.
const char* patch_config_error_text(int32_t error);
// Why a file could not be read, for PatchConfigFailure::system_error: "larger than
// 4 MiB" for EFBIG, else the system's text.
const char* patch_config_read_error_text(int system_error);
