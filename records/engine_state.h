// Engine state shared by the render engine's modules: one instance of each, reused
// from one rendering to the next.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>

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

// A setup dialog or a settings save may write these from the window thread while a
// song plays; the engine reads each once where it uses it.
extern std::atomic<int32_t> output_level_percent;   // 0..800
extern std::atomic<double> output_gain;
extern std::atomic<int32_t> voice_count;            // 1..128
extern std::atomic<int32_t> control_rate;           // envelope updates per second
extern std::atomic<int32_t> samples_per_control;    // output samples per envelope update
extern int32_t drum_channel;
extern int32_t ignored_channels;       // bit n: channel n is dropped
extern Instrument* default_instrument;
extern int32_t default_program;        // 0, or -1 once a default instrument is loaded
extern std::array<Channel, 16> channels;
extern int32_t play_position;          // output samples since the first note
extern int32_t song_length;
extern MidiEvent* event_list;
extern MidiEvent* current_event;
extern int32_t active_voices;

// Settings read by the engine and the patch loader; the reverb's may change while a
// song plays.
extern std::atomic<int32_t> effects;         // reverb on when non-zero
extern std::atomic<int32_t> reverb_volume;   // percent, 0..100
extern std::atomic<int32_t> reverb_time;     // 0..250
extern int32_t fast_attack;        // envelope stages 0 and 1 twice as fast
extern int32_t sustain_setting;    // envelope stages 2 to 5 half as fast
extern int32_t normalize;          // every sample scaled to full level

// Set by the shell while a play thread runs; the wave-out driver's notification reads it.
extern std::atomic<int32_t> playing;

// The values of a channel after a reset.
void reset_channel(Channel& channel);
void reset_all_channels();
