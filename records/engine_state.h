// A MIDI channel's state in the engine.
#pragma once
#include <array>
#include <cstdint>

struct Engine;
struct Instrument;
struct MidiEvent;

struct Channel {
    int32_t bank;         // melodic bank; the drum set on the drum channel
    int32_t program;      // -1: the default instrument plays
    int32_t volume;
    int32_t expression;
    int32_t panning;      // -1: each sample's own panning
    int32_t sustain;
    int32_t pitch_bend;   // 14 bits, 8192 = centre
    int32_t bend_range;   // semitones
    double bend_factor;   // cached ratio for |pitch_bend - 8192| * bend_range; 0 = not computed
};

// The values of a channel after a reset.
void reset_channel(Engine& engine, Channel& channel);
void reset_all_channels(Engine& engine);
