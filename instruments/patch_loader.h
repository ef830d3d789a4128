// Reads one GF1 patch file into an Instrument in the engine's forms.
#pragma once
#include <cstdint>

struct Instrument;

// Opens `name` + ".pat" through the patch path list. `amp` (percent), `pan`
// (0..127) and `note` (fixed key) are -1 when not given. Reads the current
// output rate, control_rate and the fast-attack, sustain and normalize settings.
// Null on any failure, with everything released; nothing is reported, except a patch
// over the preparation budget below. A stop request (stop_requested()) fails it early.
[[nodiscard]] Instrument* load_patch(const char* name, int32_t amp, int32_t pan, int32_t note);

// Frees every sample's data, the samples and the record; null is ignored.
void release_instrument(Instrument* instrument);

// Fixed-note preparation makes data out of a sample's header alone (a two-frame sample
// can ask for 2^26 frames), so what one patch and one song may prepare is bounded, in
// 16-bit data values. A patch whose headers ask for more fails to load before that
// data is made, with one line naming it.
struct PreparationBudget {
    int64_t patch_frames;   // all samples of one load
    int64_t song_frames;    // all loads since begin_song_preparation
};
inline constexpr PreparationBudget DEFAULT_PREPARATION_BUDGET = {
    .patch_frames = int64_t{1} << 26,   // 128 MiB
    .song_frames = int64_t{1} << 28,    // 512 MiB
};
extern PreparationBudget preparation_budget;   // fuzzers lower it to stay quick
// Starts the song's count again; load_needed_instruments calls it.
void begin_song_preparation();
// Frames prepared since begin_song_preparation, by loads that succeeded.
[[nodiscard]] int64_t song_prepared_frames();
