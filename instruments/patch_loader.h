// Reads one GF1 patch file into an Instrument in the engine's forms.
#pragma once
#include <cstdint>

struct Engine;
struct Instrument;

// Opens `name` + ".pat" through the patch path list. `amp` (percent), `pan`
// (0..127) and `note` (fixed key) are -1 when not given. Reads the current
// output rate, control_rate and the fast-attack, sustain and normalize settings.
// Null on any failure, with everything released; nothing is reported, except a patch
// over the engine's preparation budget. A stop request (stop_requested()) fails it early.
[[nodiscard]] Instrument* load_patch(Engine& engine, const char* name, int32_t amp, int32_t pan, int32_t note);

// Frees every sample's data, the samples and the record; null is ignored.
void release_instrument(Instrument* instrument);

// Fixed-note data are bounded by engine.preparation_budget (see PreparationBudget).
// Starts the song's count again; load_needed_instruments calls it.
void begin_song_preparation(Engine& engine);
// Frames prepared since begin_song_preparation, by loads that succeeded.
[[nodiscard]] int64_t song_prepared_frames(const Engine& engine);
