// The sound sources of the bundled patch set: harmonic tones, plucked strings, struck
// bars, drums and noise textures, and their storage as GF1 samples with envelopes.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "tools/gf1_writer.h"

// Every sample is stored at the output rate of the bundled settings, so that linear
// interpolation there mirrors nothing into the top octave.
inline constexpr int32_t SAMPLE_RATE = 44100;

int32_t millihertz(double hz);

enum FilterKind : int32_t { LOWPASS = 0, HIGHPASS = 1, BANDPASS = 2 };

// --- Envelopes -------------------------------------------------------------------

struct Stage {
    double level;     // 0..1 of full loudness
    double seconds;   // time to reach it from the previous stage's level
};

// With `sustain`, the note holds after stage 2 until the key is let go; then stage 3's
// seconds are the time to fall 40 dB from wherever it is (stage 4 is not used). Without
// it, the five stages run to silence whatever the key does.
struct Envelope {
    std::array<Stage, 5> stages;   // 0-2 attack and decay, 3-4 release
    bool sustain;
};

void apply_envelope(PatchSample& sample, const Envelope& envelope);
Envelope sustained(double attack, double decay_level, double decay, double release);
Envelope decaying(double attack, double level1, double time1, double level2, double time2, double release);
// Runs to silence whether or not the key is held.
Envelope free_decay(double attack, double level1, double time1, double time_to_silence);

// --- Waves and their storage -----------------------------------------------------

struct Wave {
    std::vector<double> data;     // a loop's data go on past its end with what plays next
    int32_t loop_start = 0;       // frames; a loop when loop_end > loop_start
    int32_t loop_end = 0;
    int32_t level_from = 0, level_to = 0;   // frames whose RMS sets the level; 0, 0: the loop or all
    int32_t rate = SAMPLE_RATE;
    double root_hz = 261.6255653005986;
};

enum Format : int32_t { S16 = 0, U16 = 1, S8 = 2, U8 = 3 };

// Scales a wave to the stored level: a peak of `peak` of full scale, lowered further
// when the wave's RMS would pass `rms`, so bright and dull sounds come out alike.
PatchSample store(const Wave& w, Format format, double peak, double rms, uint8_t modes);

// Removes what lies above `cutoff_hz` (a linear-phase low-pass that keeps the
// length), so that a sample played above its root folds nothing over.
void band_limit(std::vector<double>& d, double rate, double cutoff_hz);

// The cut-off that keeps a sample rooted at `root_hz` clean up to `top_hz`.
double band_edge(double root_hz, double top_hz);

// --- Harmonic tones: an onset, then a loop that repeats seamlessly ------------------

struct ToneSpec {
    double tilt = 1.0;            // harmonic k has amplitude k^-tilt
    double attack_tilt = 0.7;     // spectrum at the onset, faded into the steady one
    double even = 1.0;            // weight of even harmonics
    double formant_hz = 0;        // a resonance that boosts harmonics near it
    double formant_gain = 0;
    const double* registration = nullptr;   // explicit harmonic amplitudes, 9 entries
    int32_t voices = 1;           // detuned copies (chorus), one of them on the root
    double detune_cents = 0;      // between neighbouring voices, at every root
    double attack_seconds = 0.06;
    double chiff = 0;             // noise burst at the onset
    double chiff_hz = 3000;
    double chiff_seconds = 0.05;
    double breath = 0;            // band-passed noise at chiff_hz that sounds on through the loop
    double bend_cents = 0;        // onset pitch offset, gliding to 0
    double drive = 0;             // soft clipping, for distorted sounds
    std::array<double, 4> intervals{};   // cents above the root of each voice, for chords
    int32_t interval_count = 0;          // 0: the voices are detuned copies instead
    double loop_seconds = 0.15;   // a chorus's loop follows from its detune instead
    double rolloff_hz = 0;        // harmonics above it fall at `rolloff_order` × 6 dB per octave
    double rolloff_order = 2;
    double speaker_hz = 0;        // harmonics above it fall at 24 dB per octave, at every root; 0: none
    double partial_decay = 0;     // dB per second per kHz above the fundamental: struck strings
    double decay_seconds = 0;     // the decaying part before the loop
};

// `top_hz` is the highest note the sample plays: harmonics stay below the output's
// band there and below the sample's own Nyquist frequency.
Wave harmonic_tone(const ToneSpec& spec, double nominal_hz, double top_hz, uint32_t seed);

// --- Plucked strings (Karplus-Strong), not looped ----------------------------------

struct PluckSpec {
    double ring_seconds = 1.5;    // time to fall by 60 dB at middle C; shorter above, longer below
    double brightness = 0.6;      // 0 dull .. 1 bright excitation
    double stretch = 0.5;         // loss filter weight; 0.5 is the plain average
    double length_seconds = 1.2;
    double pick = 0.13;           // pluck position along the string
    double buzz = 0;              // sitar-like rattle
    double cutoff_hz = 0;         // the body's top at middle C, 0: only the band edge
    double radiation_hz = 0;      // the top plate radiates 12 dB per octave less above it, at every note; 0: no roll-off
};

Wave pluck(const PluckSpec& spec, double nominal_hz, double top_hz, uint32_t seed);

// --- Struck bars and bells: inharmonic partials that each decay, not looped ---------

struct Partial {
    double ratio, amp;
};

struct MalletSpec {
    std::vector<Partial> partials;
    double ring_seconds = 1.0;    // 60 dB decay of the lowest partial at middle C
    double slope = 0.7;           // higher partials decay faster: ring / ratio^slope
    double ring_pitch = 0.5;      // ring and length at middle C, times (C4 / root)^ring_pitch
    double click = 0.2;
    double length_seconds = 1.2;
    int32_t rate = SAMPLE_RATE;
};

Wave mallet(const MalletSpec& spec, double nominal_hz, double top_hz, uint32_t seed);

// --- Drums and noises --------------------------------------------------------------

struct Sweep {
    double start_hz = 0, end_hz = 0, glide_seconds = 0.05, decay_seconds = 0.2, amp = 0;
};

struct NoiseBand {
    FilterKind kind = BANDPASS;
    double hz = 1000, q = 0.7, decay_seconds = 0.1, amp = 0, attack_seconds = 0;
};

struct DrumSpec {
    Sweep body, overtone;
    NoiseBand noise;
    double metal_hz = 0, metal_decay = 0.1, metal_amp = 0;   // six detuned squares
    double air_hz = 0;            // cymbals: noise and metal fall at 24 dB per octave above it
    int32_t bursts = 1;                                      // claps, guiro, rattles
    double burst_spacing = 0.01;
    double length_seconds = 0.5;
    int32_t rate = SAMPLE_RATE;
    double vibrato_hz = 0, vibrato_cents = 0;               // whistles
    double hold_seconds = 0;                                 // whistles, cuica: flat before the decay
    // What lies above top_hz is kept top_db down (a linear-phase shelf, so the hit below
    // it is untouched): a drum's top that little hears but whole songs would measure.
    double top_hz = 0, top_db = 0;
};

// Band-limited for `top_hz` when it lies above the root `root_hz`.
Wave drum(const DrumSpec& spec, double root_hz, double top_hz, uint32_t seed);

struct TextureSpec {
    FilterKind kind = BANDPASS;
    double hz = 1000, q = 0.7;
    double swell_cycles = 0;      // slow loudness waves across the loop
    double pulse_hz = 0;          // fast loudness pulses (rotor blades)
    double grains = 0;            // random claps per second
    double seconds = 1.0;
    double tone = 0;              // a root sine under the noise, so the key is heard
};

// Noise that sustains: a bidirectional loop that turns where the noise is flat; its
// root a plain reference for the key.
Wave texture(const TextureSpec& spec, double nominal_hz, double top_hz, uint32_t seed);
