// Per-song loading and release of the instruments the bank tables mark.
#pragma once
#include <cstdint>

// Loads every slot marked INSTRUMENT_NEEDED; returns how many ended without an instrument.
int32_t load_needed_instruments();
// Releases every loaded instrument of every table; every slot ends null.
void free_song_instruments();
// 0, or -1 with the previous default instrument kept.
int32_t load_default_instrument(const char* name);
