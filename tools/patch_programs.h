// The recipes of the bundled patch set: the 128 melodic programs in program order
// and the drum patches, each from the sound sources' specs.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "tools/patch_synthesis.h"

enum Kind : int32_t { TONE = 0, PLUCK = 1, MALLET = 2, DRUMLIKE = 3, TEXTURE = 4 };

struct Program {
    const char* name;
    Kind kind;
    Envelope envelope;
    ToneSpec tone{};
    PluckSpec pluck_spec{};
    MalletSpec mallet_spec{};
    DrumSpec drum_spec{};
    TextureSpec texture_spec{};
    int32_t ranges = 10;          // samples over the keyboard, narrower as they rise
    int32_t low_note = 24, high_note = 108;
    Format format = S16;
    int32_t amp = 100;            // loudness in the configuration
    int32_t fixed_note = -1;      // note= in the configuration
    bool reverse = false;         // stored backwards, played forwards
    bool envelope_off = false;    // plays its data as they are
    std::array<uint8_t, 3> tremolo{};   // sweep, rate, depth
    std::array<uint8_t, 3> vibrato{};
};

struct DrumPatch {
    const char* name;
    int32_t root_key;    // the key at which it sounds as made
    DrumSpec spec;
    Format format;
    int32_t amp;
};

std::vector<Program> melodic_programs();
std::vector<DrumPatch> drum_patches();
