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

// The channels a song plays (bit n of ignored_channels drops channel n) and where its
// drums are, by the names the setup dialog and --mode give them.
struct MidiMode {
    const char* name;
    int32_t ignored_channels;
    int32_t drum_channel;
};
// Basic (channels 11..16, drums on 16), Extended (1..10), General (all).
inline constexpr std::array<MidiMode, 3> MIDI_MODES = {{{"basic", 1023, 15}, {"extended", 64512, 9}, {"general", 0, 9}}};

// The values of a channel after a reset.
void reset_channel(Engine& engine, Channel& channel);
void reset_all_channels(Engine& engine);
