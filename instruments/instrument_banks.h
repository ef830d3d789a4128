// Per-song loading and release of the instruments the bank tables mark.
#pragma once
#include <cstdint>

struct Engine;

// Loads every slot marked INSTRUMENT_NEEDED; returns how many ended without an instrument.
int32_t load_needed_instruments(Engine& engine);
// engine.failed_slots says which slots it left without an instrument.

// Releases every loaded instrument of every table; every slot ends null.
void free_song_instruments(Engine& engine);
// 0, or -1 with the previous default instrument kept.
int32_t load_default_instrument(Engine& engine, const char* name);
