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
// error, reported once, with what the earlier lines defined kept.
[[nodiscard]] int read_patch_config(const char* file_name);
