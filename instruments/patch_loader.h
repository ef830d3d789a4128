// Reads one GF1 patch file into an Instrument in the engine's forms.
#pragma once
#include <cstdint>

struct Instrument;

// Opens `name` + ".pat" through the patch path list. `amp` (percent), `pan`
// (0..127) and `note` (fixed key) are -1 when not given. Reads the current
// output rate, control_rate and the fast-attack, sustain and normalize settings.
// Null on any failure, with everything released; nothing is reported.
[[nodiscard]] Instrument* load_patch(const char* name, int32_t amp, int32_t pan, int32_t note);

// Frees every sample's data, the samples and the record; null is ignored.
void release_instrument(Instrument* instrument);
