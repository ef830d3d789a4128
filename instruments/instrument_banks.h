// Per-song loading and release of the instruments the bank tables mark.
#pragma once
#include <cstdint>

// Loads every slot marked INSTRUMENT_NEEDED; returns how many ended without an instrument.
int32_t load_needed_instruments();

// Which slots the last load_needed_instruments left without an instrument, in the order
// it met them. Every slot fails at most once per call, so the record never overflows.
struct FailedSlot {
    bool drum;              // a drum set, else a melodic bank
    bool named;             // the configuration names a patch, and it did not load
    bool fallback_loaded;   // table 0's same slot holds an instrument that plays instead
    int32_t table;          // bank or drum set number
    int32_t slot;           // program, or drum key
};
inline constexpr int32_t FAILED_SLOT_CAPACITY = 2 * 128 * 128;
extern FailedSlot failed_slots[FAILED_SLOT_CAPACITY];
extern int32_t failed_slot_count;

// Releases every loaded instrument of every table; every slot ends null.
void free_song_instruments();
// 0, or -1 with the previous default instrument kept.
int32_t load_default_instrument(const char* name);
