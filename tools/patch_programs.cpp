/*
 * Describes two banks of synthesised instruments as plain data: 128 melodic programs and a table
 * of drum patches. Small builders fill a ToneSpec, or wrap a spec, an envelope and a level into a
 * Program of one kind. The melodic function sets up shared envelopes and base specs, pushes the
 * programs in order, adjusts the newest through back() and whole groups by index, and ends with
 * level trims. A program is known there by its position, so the order of the pushes and of the
 * later passes matters. The drum specs grow from bases that are copied and then edited.
 */
#include "tools/patch_programs.h"

#include <array>
#include <cstdint>
#include <vector>

// --- The programs ------------------------------------------------------------------

namespace {

// Registrations of nine drawbars: 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1'
// given as amplitudes of harmonics 1..9 (the sub-octave folded into the fundamental).
constexpr double DRAWBAR_FULL[9] = {1.0, 0.8, 0.6, 0.7, 0.3, 0.5, 0.2, 0.4, 0.3};
constexpr double DRAWBAR_JAZZ[9] = {1.0, 0.9, 0.7, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
// These tables sit at namespace scope for a reason: a ToneSpec's registration takes nullptr as
// well as an array, so it points at the nine numbers instead of holding them, and the programs
// outlive the function that builds them. A table local to that function would leave the pointers
// dangling.
constexpr double DRAWBAR_ROCK[9] = {1.0, 0.7, 0.8, 0.6, 0.0, 0.5, 0.0, 0.3, 0.4};
// From the fourth on, each even harmonic stands above both of its neighbours, as when ranks of
// pipes an octave apart sound together: 0.5 between 0.45 and 0.2, then 0.35 between 0.2 and 0.1.
constexpr double PIPE_ORGAN[9] = {1.0, 0.6, 0.45, 0.5, 0.2, 0.35, 0.1, 0.3, 0.15};
constexpr double EPIANO[9] = {1.0, 0.35, 0.08, 0.2, 0.02, 0.01, 0.05, 0.0, 0.0};
constexpr double FLUTE[9] = {1.0, 0.3, 0.25, 0.08, 0.06, 0.03, 0.02, 0.0, 0.0};
constexpr double OCARINA[9] = {1.0, 0.05, 0.02, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
// Also the recorder's table, so a change here is heard in two programs, lead_calliope and
// recorder.
constexpr double CALLIOPE[9] = {1.0, 0.5, 0.35, 0.2, 0.1, 0.05, 0.0, 0.0, 0.0};

// The arguments are three doubles, so a swapped pair still compiles. A larger tilt is a darker
// spectrum, and attack_tilt holds for the onset: 1.1 with 0.5 starts bright and mellows, as in the
// grand piano, while 1.6 with 2.5 starts dark and opens up, as in the warm pad. The other fields
// keep ToneSpec's defaults.
ToneSpec tone(double tilt, double attack_tilt, double attack_seconds)
{
    ToneSpec t;
    t.tilt = tilt;
    t.attack_tilt = attack_tilt;
    t.attack_seconds = attack_seconds;
    return t;
}

// Takes the spec by value, so the edit changes a copy and the shared base stays as it was for the
// next program. The edit is a plain function pointer: a lambda converts to it only without
// captures, so the edits below use constants and never the local variables of melodic_programs.
ToneSpec with(ToneSpec t, void (*edit)(ToneSpec&))
{
    edit(t);
    return t;
}

// Fills the one spec that belongs to the kind. Fields not set here, such as the format and the
// vibrato, keep Program's defaults until the caller changes them through back() or an index. The
// level is a whole number, which the loops in melodic_programs scale by integer arithmetic.
Program tone_program(const char* name, const Envelope& e, const ToneSpec& t, int32_t amp = 100)
{
    Program p{.name = name, .kind = TONE, .envelope = e};
    p.tone = t;
    p.amp = amp;
    return p;
}

// The level defaults to 100 as for the other kinds, but the pluck calls below pass 150 to 280, so
// a new plucked program left at the default would start well below its neighbours.
Program pluck_program(const char* name, const Envelope& e, const PluckSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = PLUCK, .envelope = e};
    p.pluck_spec = s;
    p.amp = amp;
    return p;
}

// Partials in a MalletSpec are pairs of a frequency ratio and a strength. The calls below put {1,
// 1} first, the fundamental at full strength, so the other strengths read as shares of it: {2.76,
// 0.4} is a partial at 2.76 times the pitch and 0.4 of its level.
Program mallet_program(const char* name, const Envelope& e, const MalletSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = MALLET, .envelope = e};
    p.mallet_spec = s;
    p.amp = amp;
    return p;
}

// Sets one range and a top note for the kind, so a program that needs other limits must override
// them after its push: timpani takes two ranges and notes 36 to 60, and reverse_cymbal stops at
// 72.
Program drum_program(const char* name, const Envelope& e, const DrumSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = DRUMLIKE, .envelope = e};
    p.drum_spec = s;
    p.ranges = 1;
    p.high_note = 84;   // two octaves above the root: the band edge stays above 5 kHz
    p.amp = amp;
    return p;
}

Program texture_program(const char* name, const Envelope& e, const TextureSpec& s, int32_t amp = 100)
{
    Program p{.name = name, .kind = TEXTURE, .envelope = e};
    p.texture_spec = s;
    p.ranges = 1;
    p.high_note = 84;
    p.amp = amp;
    return p;
}

}  // namespace

// Returns the programs in General MIDI order, so the index in the vector is the program number.
// The group loops (16 to 23, 32 to 39 and so on), the list of bowed sections and TRIMS address
// programs by that number. A push that is added, dropped or moved therefore puts each later
// program under its neighbour's settings. Base specs must be complete before the first copy is
// taken from them.
std::vector<Program> melodic_programs()
{
    // The hammer's first peak falls only a little: a held chord stays present while a
    // stack of onsets does not pile up far above the rest.
    const Envelope piano = decaying(0.004, 0.75, 0.35, 0.1, 5.0, 0.25);
    const Envelope epiano_env = decaying(0.003, 0.6, 0.4, 0.08, 4.0, 0.3);
    const Envelope harpsi = decaying(0.002, 0.6, 0.2, 0.05, 2.5, 0.12);
    const Envelope ring = decaying(0.001, 1.0, 0.0, 0.6, 1.5, 0.15);   // for data that decay by themselves
    const Envelope bars = free_decay(0.001, 0.6, 0.3, 1.5);
    const Envelope organ = sustained(0.008, 0.9, 0.05, 0.06);
    const Envelope guitar = decaying(0.002, 0.5, 0.2, 0.04, 2.5, 0.12);
    const Envelope dist_guitar = decaying(0.003, 0.8, 0.3, 0.5, 4.0, 0.1);
    const Envelope bass = decaying(0.003, 0.6, 0.25, 0.15, 3.0, 0.08);
    const Envelope synth_bass = decaying(0.002, 0.6, 0.3, 0.25, 1.5, 0.05);
    // Written out stage by stage, each pair a level and the seconds taken to reach it: up to 0.9
    // in 0.35 s, down to 0.8 in 0.3 s, level in the third pair, then to 0 in 0.35 s. The closing
    // true is the flag that swell_through below sets to false, to run on after the key is let go.
    const Envelope strings = {{{{0.9, 0.35}, {0.8, 0.3}, {0.8, 0.0}, {0.0, 0.35}, {0.0, 0.0}}}, true};
    const Envelope slow_strings = {{{{0.9, 0.6}, {0.85, 0.3}, {0.85, 0.0}, {0.0, 0.5}, {0.0, 0.0}}}, true};
    const Envelope pad = {{{{0.85, 0.9}, {0.8, 0.5}, {0.8, 0.0}, {0.0, 0.8}, {0.0, 0.0}}}, true};
    const Envelope choir = {{{{0.9, 0.25}, {0.85, 0.2}, {0.85, 0.0}, {0.0, 0.3}, {0.0, 0.0}}}, true};
    const Envelope brass = sustained(0.04, 0.75, 0.2, 0.12);
    const Envelope reed = sustained(0.03, 0.8, 0.15, 0.08);
    const Envelope pipe = sustained(0.05, 0.8, 0.1, 0.1);
    const Envelope lead = sustained(0.005, 0.85, 0.1, 0.06);
    const Envelope hit = free_decay(0.002, 0.7, 0.15, 0.8);
    const Envelope swell_hit = sustained(0.001, 1.0, 0.0, 0.2);

    ToneSpec honky = tone(1.1, 0.6, 0.08);
    // Two tones 12 cents apart beat: at 440 Hz they differ by about 3 Hz, one beat every third of
    // a second. The loop has to carry that slow movement, so the tone specs here with more than
    // one voice also have a loop of 0.5 to 0.9 s. Raising voices on another spec calls for the
    // same.
    honky.voices = 2, honky.detune_cents = 12, honky.loop_seconds = 0.5;
    // An attack tilt above the final tilt makes the onset darker than the body, so the pad opens
    // up over 0.3 s. The bright, metal and bowed pads start as copies of this spec and keep its
    // three voices and its loop.
    ToneSpec warm_pad = tone(1.6, 2.5, 0.3);
    warm_pad.voices = 3, warm_pad.detune_cents = 7, warm_pad.loop_seconds = 0.9;
    ToneSpec string_ens = tone(1.15, 1.8, 0.2);
    string_ens.voices = 3, string_ens.detune_cents = 6, string_ens.loop_seconds = 0.8;
    string_ens.formant_hz = 2200, string_ens.formant_gain = 0.8;
    string_ens.rolloff_hz = 2500, string_ens.rolloff_order = 4;   // a section's sheen stays below 8 kHz
    // Base of violin, viola, cello, contrabass and fiddle, so a change here reaches five programs.
    // The lower three move the formant down from 2800 Hz to 1800, 1000 and 600 Hz, as a larger
    // body resonates lower.
    ToneSpec solo_string = tone(1.05, 1.6, 0.12);
    solo_string.formant_hz = 2800, solo_string.formant_gain = 2.0, solo_string.loop_seconds = 0.2;
    solo_string.rolloff_hz = 5000;
    // The formant makes the vowel: a peak near 800 Hz is heard as an open aah, and one near 350
    // Hz, as in voice_ooh, as an ooh.
    ToneSpec voice_aah = tone(1.4, 2.0, 0.15);
    voice_aah.formant_hz = 800, voice_aah.formant_gain = 3, voice_aah.voices = 3, voice_aah.detune_cents = 9;
    voice_aah.loop_seconds = 0.8;
    ToneSpec voice_ooh = voice_aah;
    voice_ooh.formant_hz = 350, voice_ooh.tilt = 2.0;
    // Attack tilt 1.8 against 0.9 starts the note dull and lets it brighten within 0.06 s, the
    // mark of a brass onset. The brass programs copied from this spec mostly move the formant,
    // from 2200 Hz for the muted trumpet down to 300 Hz for the tuba.
    ToneSpec brass_tone = tone(0.9, 1.8, 0.06);
    brass_tone.formant_hz = 1200, brass_tone.formant_gain = 3, brass_tone.bend_cents = -40;
    brass_tone.rolloff_hz = 4500;   // the bell radiates little of the top harmonics
    ToneSpec brass_section = brass_tone;
    brass_section.voices = 3, brass_section.detune_cents = 8, brass_section.loop_seconds = 0.6;
    ToneSpec reed_tone = tone(0.8, 1.2, 0.05);
    reed_tone.formant_hz = 1500, reed_tone.formant_gain = 2.5, reed_tone.chiff = 0.15, reed_tone.chiff_hz = 2500;
    reed_tone.rolloff_hz = 3500;   // nor does a reed's bore
    // A cylindrical bore closed at one end favours the odd harmonics, so the even ones are cut to
    // 0.12. The rest comes from reed_tone, its chiff and rolloff included.
    ToneSpec clarinet = reed_tone;
    clarinet.even = 0.12, clarinet.tilt = 1.1;
    ToneSpec flute = tone(1.0, 1.0, 0.08);
    flute.registration = FLUTE, flute.chiff = 0.35, flute.chiff_hz = 2200, flute.chiff_seconds = 0.06;
    flute.breath = 0.06, flute.loop_seconds = 0.4;   // air through the embouchure, under the whole note
    // A square wave has odd harmonics only, falling as 1/n: 1, 1/3, 1/5. Setting even to 0 removes
    // the others, and synth_bass2 inherits that, so the two synth basses differ in more than their
    // tilt.
    ToneSpec square = tone(1.0, 0.9, 0.01);
    square.even = 0.0;
    // The sawtooth has both odd and even harmonics, falling as 1/n. The synth strings and brass,
    // synth_bass1, fifths, pad_polysynth and lead_bass_and_lead start from this spec, so an edit
    // here spreads widely.
    ToneSpec saw = tone(1.0, 0.9, 0.01);
    ToneSpec organ_full = tone(1, 1, 0.01);
    organ_full.registration = DRAWBAR_FULL;
    ToneSpec organ_jazz = organ_full;
    // The lower attack tilt, 0.5 for 0.03 s, gives a short bright knock that organ_full, with its
    // equal tilts, does not have. The decaying envelope of percussive_organ completes the effect.
    organ_jazz.registration = DRAWBAR_JAZZ, organ_jazz.attack_tilt = 0.5, organ_jazz.attack_seconds = 0.03;
    ToneSpec organ_rock = organ_full;
    organ_rock.registration = DRAWBAR_ROCK, organ_rock.drive = 1.3;
    ToneSpec organ_pipe = organ_full;
    organ_pipe.registration = PIPE_ORGAN, organ_pipe.voices = 2, organ_pipe.detune_cents = 3;
    organ_pipe.loop_seconds = 0.9, organ_pipe.chiff = 0.1, organ_pipe.attack_seconds = 0.05;
    ToneSpec accordion = reed_tone;
    accordion.voices = 2, accordion.detune_cents = 14, accordion.loop_seconds = 0.5;
    ToneSpec epiano = tone(1, 0.5, 0.05);
    epiano.registration = EPIANO;
    ToneSpec gtr = tone(1.5, 0.6, 0.1);
    // The upper partials fade over the time given by decay_seconds, so a picked note darkens as it
    // rings instead of standing still like an organ tone.
    gtr.rolloff_hz = 5500, gtr.partial_decay = 10, gtr.decay_seconds = 0.8;
    gtr.formant_hz = 1800, gtr.formant_gain = 1.0;
    ToneSpec overdrive = tone(1.2, 1.0, 0.05);
    overdrive.drive = 3.0;
    ToneSpec distortion = overdrive;
    distortion.drive = 8.0, distortion.voices = 2, distortion.detune_cents = 10, distortion.loop_seconds = 0.5;
    // Bass strings: the pickup and the cabinet leave little above a few kilohertz.
    ToneSpec bass_tone = tone(1.6, 0.8, 0.06);
    bass_tone.rolloff_hz = 2000, bass_tone.partial_decay = 12, bass_tone.decay_seconds = 0.8;
    ToneSpec fretless = tone(1.9, 1.2, 0.05);
    fretless.rolloff_hz = 1500, fretless.partial_decay = 8, fretless.decay_seconds = 0.8;
    // The snap is made twice over: attack tilt 0.3 against 1.2 brightens the first 0.04 s, and a
    // chiff of 10 ms around 3000 Hz adds the string's slap on the frets.
    ToneSpec slap = tone(1.2, 0.3, 0.04);
    slap.rolloff_hz = 3500, slap.partial_decay = 15, slap.decay_seconds = 0.6;
    slap.chiff = 0.4, slap.chiff_hz = 3000, slap.chiff_seconds = 0.01;
    ToneSpec synth_bass1 = saw;
    synth_bass1.tilt = 1.3;
    ToneSpec synth_bass2 = square;
    synth_bass2.tilt = 1.4;
    ToneSpec calliope = flute;
    calliope.registration = CALLIOPE, calliope.chiff = 0.5;
    ToneSpec ocarina = flute;
    ocarina.registration = OCARINA, ocarina.chiff = 0.2, ocarina.breath = 0.04;
    ToneSpec fifths = saw;
    // Intervals are in cents. 702 is the pure fifth, a ratio of 3 to 2, where the tempered one is
    // 700; the pure one locks to the root almost without beating. Only the first interval_count
    // entries are meant, so the two zeros at the end are fill and not further unisons.
    fifths.intervals = {0, 702, 0, 0}, fifths.interval_count = 2, fifths.loop_seconds = 0.5;
    ToneSpec bright_pad = warm_pad;
    bright_pad.tilt = 0.9, bright_pad.attack_tilt = 1.5;
    ToneSpec metal_pad = warm_pad;
    metal_pad.tilt = 0.7, metal_pad.even = 0.3, metal_pad.formant_hz = 3000, metal_pad.formant_gain = 4;
    ToneSpec bowed_pad = warm_pad;
    bowed_pad.formant_hz = 1200, bowed_pad.formant_gain = 2.5;

    std::vector<Program> p;
    // Room for the whole set, so a push never moves the programs already built.
    p.reserve(128);
    // Pianos
    // Struck strings: the felt hammer leaves little above a few kilohertz, and the
    // upper partials die away within a second while the fundamental sings on.
    auto struck = [](ToneSpec t, double rolloff_hz, double partial_decay) {
        // t is a copy, so the spec passed in stays as it was. Edits given through with() run after
        // this and win: harpsichord and clavinet set decay_seconds to 0.8 over the 1.0 written
        // here.
        t.rolloff_hz = rolloff_hz, t.partial_decay = partial_decay, t.decay_seconds = 1.0;
        return t;
    };
    // The hammer's onset is bright and its upper partials fade fast, so the decay that
    // follows is darker; the bright piano keeps more of its top all along.
    p.push_back(tone_program("acoustic_grand_piano", piano, with(struck(tone(1.1, 0.5, 0.12), 3000, 13), [](ToneSpec& t) { t.chiff = 0.12; t.chiff_hz = 1500; }), 105));
    p.push_back(tone_program("bright_acoustic_piano", piano, with(struck(tone(0.85, 0.3, 0.1), 4200, 11), [](ToneSpec& t) { t.chiff = 0.15; t.chiff_hz = 2000; }), 105));
    p.push_back(tone_program("electric_grand_piano", piano, with(struck(tone(1.2, 0.6, 0.08), 3500, 20), [](ToneSpec& t) { t.formant_hz = 1000; t.formant_gain = 1.5; }), 85));
    p.push_back(tone_program("honky_tonk_piano", piano, struck(honky, 3500, 12), 85));
    // Set before either electric piano is pushed, so that both get the fading upper partials; the
    // second one takes its copy of epiano through with().
    epiano.partial_decay = 10, epiano.decay_seconds = 0.6;
    p.push_back(tone_program("electric_piano_1", epiano_env, epiano));
    // back() is the program pushed just above, so a line like this must stay directly after its
    // push. Another push in between would hand the tremolo to the wrong program.
    p.back().tremolo = {3, 200, 8};
    // Clearing the registration drops the EPIANO table that the copy brought along and leaves the
    // tilts to shape the spectrum: 1.8 for the body and 0.3 for a bright strike. The second voice
    // is what needs the longer loop.
    p.push_back(tone_program("electric_piano_2", epiano_env, with(epiano, [](ToneSpec& t) { t.registration = nullptr; t.tilt = 1.8; t.attack_tilt = 0.3; t.voices = 2; t.detune_cents = 6; t.loop_seconds = 0.5; }), 150));
    p.push_back(tone_program("harpsichord", harpsi, with(struck(tone(0.6, 0.4, 0.05), 8000, 5), [](ToneSpec& t) { t.formant_hz = 2000; t.formant_gain = 1.5; t.decay_seconds = 0.8; })));
    p.push_back(tone_program("clavinet", harpsi, with(struck(tone(0.7, 0.4, 0.04), 5000, 8), [](ToneSpec& t) { t.even = 0.4; t.drive = 1.5; t.decay_seconds = 0.8; })));
    // Chromatic percussion
    p.push_back(mallet_program("celesta", bars, {.partials = {{1, 1}, {3.0, 0.25}, {6.1, 0.08}}, .ring_seconds = 1.4, .click = 0.1, .length_seconds = 1.5}));
    // The ratios 2.76, 5.4 and 8.93 are the bending modes of a free uniform bar, which are not
    // whole multiples of the lowest: on a 440 Hz bar the second partial lies at about 1214 Hz.
    p.push_back(mallet_program("glockenspiel", bars, {.partials = {{1, 1}, {2.76, 0.4}, {5.4, 0.2}, {8.93, 0.1}}, .ring_seconds = 1.8, .click = 0.15, .length_seconds = 1.5}));
    p.push_back(mallet_program("music_box", bars, {.partials = {{1, 1}, {2.0, 0.3}, {4.1, 0.2}, {6.3, 0.05}}, .ring_seconds = 1.5, .click = 0.1, .length_seconds = 1.4}));
    p.push_back(mallet_program("vibraphone", ring, {.partials = {{1, 1}, {4.0, 0.3}, {10.0, 0.05}}, .ring_seconds = 2.0, .slope = 0.5, .click = 0.1, .length_seconds = 1.8}));
    p.back().tremolo = {2, 230, 24};
    p.push_back(mallet_program("marimba", bars, {.partials = {{1, 1}, {3.93, 0.25}, {9.2, 0.06}}, .ring_seconds = 0.8, .slope = 0.6, .ring_pitch = 0.9, .click = 0.2, .length_seconds = 1.0}));
    p.push_back(mallet_program("xylophone", bars, {.partials = {{1, 1}, {3.0, 0.35}, {6.0, 0.1}}, .ring_seconds = 0.5, .click = 0.3, .length_seconds = 0.7}));
    p.push_back(mallet_program("tubular_bells", ring, {.partials = {{1, 1}, {1.5, 0.4}, {2.0, 0.6}, {2.74, 0.3}, {3.76, 0.2}}, .ring_seconds = 2.0, .slope = 0.4, .click = 0.1, .length_seconds = 2.0}));
    p.push_back(pluck_program("dulcimer", ring, {.ring_seconds = 1.8, .brightness = 0.8, .length_seconds = 1.6, .pick = 0.08}, 150));
    // Organs
    p.push_back(tone_program("drawbar_organ", organ, organ_full, 70));
    p.back().tremolo = {1, 150, 4};
    p.push_back(tone_program("percussive_organ", decaying(0.003, 0.7, 0.3, 0.6, 1.0, 0.06), organ_jazz, 75));
    p.push_back(tone_program("rock_organ", organ, organ_rock, 65));
    p.back().tremolo = {1, 255, 16};
    p.push_back(tone_program("church_organ", organ, organ_pipe, 70));
    p.push_back(tone_program("reed_organ", organ, with(reed_tone, [](ToneSpec& t) { t.chiff = 0; t.tilt = 1.2; }), 70));
    p.push_back(tone_program("accordion", reed, accordion, 75));
    p.back().tremolo = {3, 180, 6};
    p.push_back(tone_program("harmonica", reed, with(reed_tone, [](ToneSpec& t) { t.even = 0.5; t.formant_hz = 2000; })));
    p.back().vibrato = {40, 190, 6};
    p.push_back(tone_program("tango_accordion", reed, with(accordion, [](ToneSpec& t) { t.detune_cents = 8; t.tilt = 1.0; }), 75));
    // The eight pushes just made, numbers 16 to 23, become unsigned 16-bit. The loop can run only
    // once they are in the vector, and it hits the organs only while exactly sixteen programs come
    // before them.
    for (size_t i = 16; i < 24; ++i)
        p[i].format = U16;
    // Guitars. The nylon and muted strings are picked further from the bridge, so that
    // their low notes keep a fundamental within 20 dB of the strongest partial.
    p.push_back(pluck_program("acoustic_guitar_nylon", ring, {.ring_seconds = 1.6, .brightness = 0.55, .length_seconds = 1.4, .pick = 0.2}, 150));
    p.push_back(pluck_program("acoustic_guitar_steel", ring, {.ring_seconds = 1.8, .brightness = 0.85, .length_seconds = 1.5, .radiation_hz = 8000}, 150));
    // The jazz guitar's neck pickup and the amplifier's speaker leave little of the
    // pick's snap above a few kilohertz, whichever string is played.
    p.push_back(tone_program("electric_guitar_jazz", guitar, with(gtr, [](ToneSpec& t) { t.tilt = 1.9; t.speaker_hz = 5000; })));
    p.push_back(tone_program("electric_guitar_clean", guitar, gtr));
    // The pick's place is a fraction of the string: at 0.25 every fourth harmonic has a node under
    // the pick and is not excited, at 0.2 every fifth. With the short ring of 0.4 s this gives the
    // dull thud of a damped string.
    p.push_back(pluck_program("electric_guitar_muted", ring, {.ring_seconds = 0.4, .brightness = 0.5, .length_seconds = 0.45, .pick = 0.25}, 200));
    p.push_back(tone_program("overdriven_guitar", dist_guitar, overdrive, 70));
    p.push_back(tone_program("distortion_guitar", dist_guitar, distortion, 65));
    p.push_back(mallet_program("guitar_harmonics", ring, {.partials = {{1, 1}, {2, 0.2}, {3, 0.05}}, .ring_seconds = 1.5, .click = 0.05, .length_seconds = 1.4}));
    // Basses
    p.push_back(pluck_program("acoustic_bass", ring, {.ring_seconds = 1.4, .brightness = 0.3, .length_seconds = 1.3, .pick = 0.2, .cutoff_hz = 3000}, 150));
    p.push_back(tone_program("electric_bass_finger", bass, bass_tone));
    p.push_back(tone_program("electric_bass_pick", bass, with(bass_tone, [](ToneSpec& t) { t.tilt = 1.2; t.chiff = 0.3; t.chiff_seconds = 0.01; })));
    p.push_back(tone_program("fretless_bass", decaying(0.01, 0.7, 0.4, 0.2, 3.0, 0.1), fretless));
    p.back().vibrato = {80, 170, 5};
    p.push_back(tone_program("slap_bass_1", bass, slap));
    p.push_back(tone_program("slap_bass_2", bass, with(slap, [](ToneSpec& t) { t.tilt = 1.0; })));
    p.push_back(tone_program("synth_bass_1", synth_bass, synth_bass1, 80));
    p.push_back(tone_program("synth_bass_2", synth_bass, synth_bass2, 80));
    // The basses reach from note 12, about 16 Hz, to note 84, about 1047 Hz. Both limits are set
    // here for the whole family, whichever builder made the program.
    for (size_t i = 32; i < 40; ++i)
        p[i].low_note = 12, p[i].high_note = 84;
    // Strings
    p.push_back(tone_program("violin", strings, solo_string));
    p.back().vibrato = {60, 200, 9};
    p.push_back(tone_program("viola", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 1800; })));
    p.back().vibrato = {60, 190, 8};
    p.push_back(tone_program("cello", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 1000; t.tilt = 1.2; })));
    p.back().vibrato = {60, 180, 8};
    p.push_back(tone_program("contrabass", strings, with(solo_string, [](ToneSpec& t) { t.formant_hz = 600; t.tilt = 1.3; })));
    p.back().vibrato = {60, 170, 6};
    p.push_back(tone_program("tremolo_strings", strings, string_ens));
    p.back().tremolo = {1, 255, 40};
    p.push_back(pluck_program("pizzicato_strings", ring, {.ring_seconds = 0.6, .brightness = 0.35, .length_seconds = 0.7, .pick = 0.2}, 150));
    p.push_back(pluck_program("orchestral_harp", ring, {.ring_seconds = 2.0, .brightness = 0.35, .length_seconds = 1.8, .pick = 0.25}, 150));
    // Damped by hand when the key goes up, as a timpanist stops a note.
    p.push_back(drum_program("timpani", decaying(0.002, 0.7, 0.2, 0.5, 1.6, 0.5),
                             {.body = {.start_hz = 98, .end_hz = 98, .glide_seconds = 0.01, .decay_seconds = 0.8, .amp = 1},
                              .overtone = {.start_hz = 150, .end_hz = 147, .glide_seconds = 0.02, .decay_seconds = 0.5, .amp = 0.5},
                              .noise = {.kind = LOWPASS, .hz = 800, .q = 0.7, .decay_seconds = 0.05, .amp = 0.5},
                              .length_seconds = 1.6}));
    // Overrides the single range and the top note of 84 from drum_program. The body sits at 98 Hz,
    // the G of note 43, inside the range of 36 to 60, and the overtone settles at 147 Hz, one and
    // a half times as high, like a kettledrum's second strong mode.
    p.back().ranges = 2, p.back().low_note = 36, p.back().high_note = 60;
    // Ensembles
    p.push_back(tone_program("string_ensemble_1", strings, string_ens));
    p.back().vibrato = {80, 190, 4};
    p.push_back(tone_program("string_ensemble_2", slow_strings, with(string_ens, [](ToneSpec& t) { t.tilt = 1.4; })));
    p.push_back(tone_program("synth_strings_1", strings, with(saw, [](ToneSpec& t) { t.voices = 3; t.detune_cents = 9; t.loop_seconds = 0.8; t.tilt = 1.3; t.attack_tilt = 2.0; t.attack_seconds = 0.2; }), 80));
    p.push_back(tone_program("synth_strings_2", slow_strings, with(saw, [](ToneSpec& t) { t.voices = 2; t.detune_cents = 12; t.loop_seconds = 0.8; t.tilt = 1.6; t.attack_seconds = 0.3; t.attack_tilt = 2.2; }), 80));
    // Bowed sections sustain under everything else: they sit a little behind.
    for (const size_t i : {40u, 41u, 42u, 43u, 44u, 48u, 49u, 50u, 51u})
        p[i].amp = p[i].amp * 7 / 10;
    // Pushed after the loop that takes the bowed programs to seven tenths, so the choirs keep
    // their full level at this point. Numbers 45 to 47 (pizzicato, harp and timpani) are not in
    // that loop's list: plucked or struck, they die away and do not sustain under the rest.
    p.push_back(tone_program("choir_aahs", choir, voice_aah));
    p.back().vibrato = {80, 200, 5};
    p.push_back(tone_program("voice_oohs", choir, voice_ooh));
    p.back().vibrato = {80, 200, 5};
    p.push_back(tone_program("synth_voice", choir, with(voice_aah, [](ToneSpec& t) { t.formant_hz = 1100; t.voices = 2; })));
    // Four notes from one key: 0, 700, 1200 and 1600 cents are the root, the fifth, the octave and
    // the major third above it. On C4 that is C4, G4, C5 and E5, a major chord.
    p.push_back(tone_program("orchestra_hit", hit, with(brass_section, [](ToneSpec& t) { t.intervals = {0, 700, 1200, 1600}; t.interval_count = 4; t.drive = 2.0; })));
    // Brass
    p.push_back(tone_program("trumpet", brass, brass_tone, 85));
    p.back().vibrato = {90, 200, 4};
    p.push_back(tone_program("trombone", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 700; t.tilt = 1.1; }), 75));
    p.push_back(tone_program("tuba", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 300; t.tilt = 1.4; })));
    p.push_back(tone_program("muted_trumpet", brass, with(brass_tone, [](ToneSpec& t) { t.formant_hz = 2200; t.formant_gain = 6; t.tilt = 1.4; })));
    p.push_back(tone_program("french_horn", sustained(0.07, 0.8, 0.2, 0.15), with(brass_tone, [](ToneSpec& t) { t.formant_hz = 500; t.tilt = 1.7; })));
    p.push_back(tone_program("brass_section", brass, brass_section, 80));
    p.push_back(tone_program("synth_brass_1", brass, with(saw, [](ToneSpec& t) { t.voices = 2; t.detune_cents = 10; t.loop_seconds = 0.5; t.attack_tilt = 2.0; t.attack_seconds = 0.08; }), 75));
    p.push_back(tone_program("synth_brass_2", brass, with(saw, [](ToneSpec& t) { t.tilt = 1.3; t.attack_tilt = 2.5; t.attack_seconds = 0.15; }), 75));
    // Reeds
    p.push_back(tone_program("soprano_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1800; })));
    p.back().vibrato = {70, 200, 5};
    p.push_back(tone_program("alto_sax", reed, reed_tone));
    p.back().vibrato = {70, 200, 5};
    p.push_back(tone_program("tenor_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1000; })));
    p.back().vibrato = {70, 190, 5};
    p.push_back(tone_program("baritone_sax", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 700; t.tilt = 0.95; })));
    p.push_back(tone_program("oboe", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1400; t.formant_gain = 5; t.tilt = 1.2; })));
    p.back().vibrato = {60, 200, 4};
    p.push_back(tone_program("english_horn", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 1000; t.formant_gain = 5; t.tilt = 1.3; })));
    p.push_back(tone_program("bassoon", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 500; t.formant_gain = 2.5; t.tilt = 1.2; })));
    p.push_back(tone_program("clarinet", reed, clarinet));
    // Pipes
    p.push_back(tone_program("piccolo", pipe, flute, 85));
    p.back().vibrato = {60, 210, 4};
    p.push_back(tone_program("flute", pipe, flute));
    p.back().vibrato = {60, 200, 5};
    p.push_back(tone_program("recorder", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.2; t.registration = CALLIOPE; })));
    p.push_back(tone_program("pan_flute", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.6; t.chiff_seconds = 0.1; })));
    p.back().vibrato = {40, 190, 6};
    p.push_back(tone_program("blown_bottle", pipe, with(ocarina, [](ToneSpec& t) { t.chiff = 0.7; t.chiff_hz = 1200; t.chiff_seconds = 0.2; })));
    p.push_back(tone_program("shakuhachi", pipe, with(flute, [](ToneSpec& t) { t.chiff = 0.8; t.chiff_seconds = 0.15; t.bend_cents = -60; })));
    p.back().vibrato = {30, 170, 8};
    p.push_back(tone_program("whistle", pipe, ocarina, 80));
    p.back().vibrato = {40, 220, 6};
    p.push_back(tone_program("ocarina", pipe, ocarina));
    // Leads
    p.push_back(tone_program("lead_square", lead, square, 60));
    p.push_back(tone_program("lead_sawtooth", lead, saw, 60));
    p.back().vibrato = {90, 210, 5};
    p.push_back(tone_program("lead_calliope", lead, calliope, 70));
    // Starts from flute to get its breath and loop, then drops the table for a tilt of 1.5 and
    // brings the chiff to full strength in a burst of 0.03 s.
    p.push_back(tone_program("lead_chiff", lead, with(flute, [](ToneSpec& t) { t.chiff = 1.0; t.chiff_seconds = 0.03; t.registration = nullptr; t.tilt = 1.5; }), 70));
    p.push_back(tone_program("lead_charang", lead, with(overdrive, [](ToneSpec& t) { t.drive = 5.0; }), 60));
    p.push_back(tone_program("lead_voice", reed, voice_aah, 80));
    p.back().vibrato = {60, 200, 7};
    p.push_back(tone_program("lead_fifths", lead, fifths, 60));
    p.push_back(tone_program("lead_bass_and_lead", lead, with(saw, [](ToneSpec& t) { t.intervals = {0, 1200, 0, 0}; t.interval_count = 2; t.loop_seconds = 0.3; }), 60));
    // Signed 8-bit for the eight leads, numbers 80 to 87. They are steady tones, which cover the
    // coarse steps of 8-bit samples; under a sound that fades into silence the same steps would be
    // heard.
    for (size_t i = 80; i < 88; ++i)
        p[i].format = S8;
    // Pads
    p.push_back(tone_program("pad_new_age", pad, with(bright_pad, [](ToneSpec& t) { t.attack_tilt = 0.5; t.attack_seconds = 0.2; }), 130));
    p.push_back(tone_program("pad_warm", pad, warm_pad));
    p.push_back(tone_program("pad_polysynth", choir, with(saw, [](ToneSpec& t) { t.voices = 3; t.detune_cents = 10; t.loop_seconds = 0.8; t.tilt = 1.4; }), 80));
    p.push_back(tone_program("pad_choir", pad, with(voice_aah, [](ToneSpec& t) { t.detune_cents = 12; t.loop_seconds = 0.9; })));
    p.push_back(tone_program("pad_bowed", pad, bowed_pad));
    p.push_back(tone_program("pad_metallic", pad, metal_pad, 80));
    p.push_back(tone_program("pad_halo", pad, with(voice_ooh, [](ToneSpec& t) { t.formant_hz = 2500; t.formant_gain = 3; })));
    p.push_back(tone_program("pad_sweep", pad, with(bright_pad, [](ToneSpec& t) { t.attack_tilt = 3.0; t.attack_seconds = 0.3; })));
    p.back().vibrato = {100, 60, 6};
    // Effects
    p.push_back(tone_program("fx_rain", pad, with(bright_pad, [](ToneSpec& t) { t.chiff = 0.5; t.chiff_hz = 5000; t.chiff_seconds = 0.2; })));
    p.push_back(tone_program("fx_soundtrack", slow_strings, with(warm_pad, [](ToneSpec& t) { t.tilt = 1.2; })));
    p.push_back(mallet_program("fx_crystal", ring, {.partials = {{1, 1}, {2.0, 0.5}, {3.0, 0.25}, {5.04, 0.15}, {7.1, 0.08}}, .ring_seconds = 2.0, .slope = 0.4, .click = 0.1, .length_seconds = 1.8}));
    p.push_back(tone_program("fx_atmosphere", pad, with(warm_pad, [](ToneSpec& t) { t.attack_tilt = 0.6; t.attack_seconds = 0.15; t.chiff = 0.3; }), 170));
    p.push_back(tone_program("fx_brightness", pad, with(bright_pad, [](ToneSpec& t) { t.tilt = 0.8; }), 75));
    p.push_back(tone_program("fx_goblins", slow_strings, with(metal_pad, [](ToneSpec& t) { t.formant_hz = 700; })));
    p.back().vibrato = {30, 30, 30};
    p.push_back(tone_program("fx_echoes", pad, with(voice_ooh, [](ToneSpec& t) { t.detune_cents = 14; })));
    p.back().tremolo = {2, 100, 40};
    p.push_back(tone_program("fx_sci_fi", pad, with(metal_pad, [](ToneSpec& t) { t.formant_hz = 2000; })));
    p.back().vibrato = {20, 90, 40};
    // Even numbers become U8 if they are tones: 96, 100 and 102. Number 98, fx_crystal, is a
    // mallet sound that fades out, so it goes to S16 together with the odd numbers.
    for (size_t i = 96; i < 104; ++i)
        p[i].format = i % 2 == 0 && p[i].kind == TONE ? U8 : S16;   // 8-bit noise only under sustained tones
    // Ethnic
    p.push_back(pluck_program("sitar", ring, {.ring_seconds = 2.0, .brightness = 0.9, .length_seconds = 1.8, .pick = 0.2, .buzz = 0.2}, 280));
    p.push_back(pluck_program("banjo", ring, {.ring_seconds = 0.9, .brightness = 0.95, .length_seconds = 1.0, .pick = 0.06}, 260));
    p.push_back(pluck_program("shamisen", ring, {.ring_seconds = 0.8, .brightness = 0.9, .length_seconds = 0.9, .pick = 0.05, .buzz = 0.35}, 280));
    p.push_back(pluck_program("koto", ring, {.ring_seconds = 1.5, .brightness = 0.6, .length_seconds = 1.4, .pick = 0.17}, 260));
    p.push_back(mallet_program("kalimba", bars, {.partials = {{1, 1}, {5.9, 0.2}, {11.5, 0.05}}, .ring_seconds = 0.9, .click = 0.2, .length_seconds = 1.0}));
    p.push_back(tone_program("bag_pipe", organ, with(reed_tone, [](ToneSpec& t) { t.tilt = 0.7; t.formant_hz = 2500; t.formant_gain = 4; }), 70));
    p.push_back(tone_program("fiddle", strings, with(solo_string, [](ToneSpec& t) { t.tilt = 0.95; t.attack_seconds = 0.05; })));
    // Replaces the strings envelope that the call above passed, for a start in 0.05 s instead of
    // 0.35 s. The loop for the bowed programs covers numbers 40 to 51 only, so the fiddle, number
    // 110, keeps its level of 100 until TRIMS takes it to 79.
    p.back().envelope = sustained(0.05, 0.8, 0.1, 0.15);
    p.back().vibrato = {40, 210, 9};
    p.push_back(tone_program("shanai", reed, with(reed_tone, [](ToneSpec& t) { t.formant_hz = 2000; t.formant_gain = 5; t.tilt = 0.8; }), 80));
    p.back().vibrato = {40, 200, 7};
    for (size_t i = 104; i < 112; ++i)
        p[i].format = U16;
    // Percussive
    p.push_back(mallet_program("tinkle_bell", bars, {.partials = {{1, 1}, {2.4, 0.5}, {4.5, 0.3}, {6.8, 0.2}}, .ring_seconds = 1.2, .slope = 0.5, .click = 0.2, .length_seconds = 1.2}));
    p.push_back(mallet_program("agogo", bars, {.partials = {{1, 1}, {2.3, 0.4}, {4.1, 0.2}}, .ring_seconds = 0.7, .click = 0.3, .length_seconds = 0.8}));
    p.push_back(mallet_program("steel_drums", bars, {.partials = {{1, 1}, {2, 0.6}, {3, 0.3}, {4.02, 0.2}}, .ring_seconds = 1.2, .slope = 0.5, .click = 0.05, .length_seconds = 1.2}));
    p.push_back(mallet_program("woodblock", bars, {.partials = {{1, 1}, {2.8, 0.3}}, .ring_seconds = 0.12, .click = 0.5, .length_seconds = 0.2}, 150));
    // The body falls from 120 to 65 Hz in 0.08 s: a head struck hard starts sharp and settles as
    // it calms. melodic_tom and synth_drum make the same move with other numbers; the synth drum's
    // fall from 400 to 130 Hz is more than an octave and a half.
    p.push_back(drum_program("taiko_drum", free_decay(0.001, 0.7, 0.2, 1.0),
                             {.body = {.start_hz = 120, .end_hz = 65, .glide_seconds = 0.08, .decay_seconds = 0.35, .amp = 1},
                              .noise = {.kind = LOWPASS, .hz = 600, .q = 0.7, .decay_seconds = 0.12, .amp = 0.8},
                              .length_seconds = 1.0}));
    p.push_back(drum_program("melodic_tom", free_decay(0.001, 0.7, 0.15, 0.8),
                             {.body = {.start_hz = 180, .end_hz = 130, .glide_seconds = 0.1, .decay_seconds = 0.25, .amp = 1},
                              .noise = {.kind = BANDPASS, .hz = 1500, .q = 0.8, .decay_seconds = 0.03, .amp = 0.3},
                              .length_seconds = 0.8}));
    p.push_back(drum_program("synth_drum", free_decay(0.001, 0.7, 0.15, 0.8),
                             {.body = {.start_hz = 400, .end_hz = 130, .glide_seconds = 0.15, .decay_seconds = 0.3, .amp = 1},
                              .length_seconds = 0.8}));
    // Runs its whole swell even when the key is let go early.
    const Envelope swell_through = {{{{1.0, 0.001}, {0.95, 1.5}, {0.9, 0.5}, {0.0, 0.1}, {0.0, 0.0}}}, false};
    p.push_back(drum_program("reverse_cymbal", swell_through,
                             {.noise = {.kind = HIGHPASS, .hz = 3000, .q = 0.6, .decay_seconds = 0.4, .amp = 1},
                              .metal_hz = 420, .metal_decay = 0.5, .metal_amp = 0.4, .air_hz = 9000, .length_seconds = 1.2}, 220));
    // Played backwards, the decaying wash becomes a swell that is loudest at its end. That is why
    // the spec is written as a decay, and why the envelope must run on when the key goes up early.
    p.back().reverse = true;
    p.back().high_note = 72;
    // Sound effects
    p.push_back(drum_program("guitar_fret_noise", swell_hit,
                             {.body = {.start_hz = 900, .end_hz = 2500, .glide_seconds = 0.12, .decay_seconds = 0.06, .amp = 0.3},
                              .noise = {.kind = BANDPASS, .hz = 2500, .q = 3, .decay_seconds = 0.08, .amp = 1},
                              .length_seconds = 0.35}, 150));
    p.back().envelope_off = true;
    // One swell cycle fills the whole second, so the level at the end meets the level at the start
    // and the texture can repeat without a step. The seashore does the same over 2 s.
    p.push_back(texture_program("breath_noise", pad, {.kind = BANDPASS, .hz = 1200, .q = 0.8, .swell_cycles = 1, .seconds = 1.0}, 160));
    p.push_back(texture_program("seashore", slow_strings, {.kind = LOWPASS, .hz = 1800, .q = 0.6, .swell_cycles = 1, .seconds = 2.0}, 80));
    // The pitch climbs from 2600 to 3400 Hz while an 11 Hz vibrato of 400 cents, or four
    // semitones, makes the warble. The level is held for 0.35 s and has the remaining 0.25 s of
    // the sample to decay.
    p.push_back(drum_program("bird_tweet", sustained(0.01, 0.9, 0.1, 0.1),
                             {.body = {.start_hz = 2600, .end_hz = 3400, .glide_seconds = 0.1, .decay_seconds = 0.15, .amp = 1},
                              .length_seconds = 0.6, .vibrato_hz = 11, .vibrato_cents = 400, .hold_seconds = 0.35}, 60));
    // Pulse rate times length is a whole number, 20 * 0.5 = 10 pulses, so the texture ends at the
    // point of the pulse where it began and the ring repeats evenly. The helicopter keeps the same
    // rule with 11 * 1.0 = 11. A change to either number has to keep the product whole.
    p.push_back(texture_program("telephone_ring", organ, {.kind = BANDPASS, .hz = 1000, .q = 4, .pulse_hz = 20, .seconds = 0.5, .tone = 1.2}, 60));
    p.push_back(texture_program("helicopter", organ, {.kind = LOWPASS, .hz = 700, .q = 0.8, .pulse_hz = 11, .seconds = 1.0}, 180));
    p.push_back(texture_program("applause", pad, {.kind = BANDPASS, .hz = 2000, .q = 0.5, .grains = 60, .seconds = 1.5}, 150));
    p.push_back(drum_program("gunshot", free_decay(0.001, 0.5, 0.1, 0.6),
                             {.body = {.start_hz = 200, .end_hz = 50, .glide_seconds = 0.1, .decay_seconds = 0.1, .amp = 0.8},
                              .noise = {.kind = LOWPASS, .hz = 3000, .q = 0.7, .decay_seconds = 0.15, .amp = 1.2},
                              .length_seconds = 0.6}, 150));
    p.back().fixed_note = 60;
    p.back().format = S8;
    // Level trims, in percent of amp, from the loudest 0.4 s of a middle C at velocity 80
    // against the median program: the families' recipes differ in crest and decay, and
    // a uniform set would have some programs 2-6 dB out. The pianos stay as they are, so
    // that a solo piano line stays clearly audible, and no pluck rises by more than 3 dB,
    // so that a busy strummed part keeps the mix's headroom.
    constexpr std::array<std::array<int32_t, 2>, 50> TRIMS = {{
        {4, 79}, {5, 119}, {8, 65}, {10, 82}, {11, 68}, {15, 141}, {22, 79}, {24, 133}, {25, 141},
        {28, 141}, {31, 62}, {35, 75}, {45, 132}, {47, 69}, {50, 140}, {51, 132}, {52, 74}, {53, 76},
        {54, 76}, {58, 81}, {59, 82}, {60, 76}, {64, 79}, {65, 79}, {66, 79}, {67, 79}, {68, 79},
        {69, 79}, {70, 79}, {71, 79}, {73, 79}, {74, 79}, {75, 79}, {76, 79}, {77, 79}, {79, 79},
        {80, 127}, {81, 129}, {84, 127}, {86, 129}, {87, 129}, {88, 129}, {93, 143}, {97, 76},
        {98, 70}, {100, 155}, {104, 85}, {105, 141}, {106, 141}, {110, 79},
    }};
    // Runs last, on levels the bowed loop has already lowered. Multiplying before dividing matters
    // in whole numbers: synth_strings_1 goes from 80 to 56 in that loop, then 56 * 140 / 100 gives
    // 78, while 140 / 100 taken first would give 1. TRIMS must hold exactly its declared 50 pairs:
    // with one fewer the array ends in {0, 0}, and program 0 would be multiplied by zero. A number
    // listed twice would be scaled twice.
    for (const auto& [program, percent] : TRIMS)
        p[static_cast<size_t>(program)].amp = p[static_cast<size_t>(program)].amp * percent / 100;
    return p;
}

// --- The drum kit ------------------------------------------------------------------

const DrumSpec KICK = {.body = {.start_hz = 160, .end_hz = 48, .glide_seconds = 0.06, .decay_seconds = 0.22, .amp = 1},
                       .noise = {.kind = LOWPASS, .hz = 3000, .q = 0.7, .decay_seconds = 0.008, .amp = 0.5},
                       .length_seconds = 0.5};

// Builds the drum table from named specs. A variant is a copy of a base that is then edited, so it
// takes the base as it stands at that line and does not follow later edits. Equal start_hz and
// end_hz mean a steady pitch, and parts that are not named keep DrumSpec's defaults. When a decay
// is made longer, length_seconds has to grow with it, or the sample ends before the sound does.
std::vector<DrumPatch> drum_patches()
{
    DrumSpec kick2 = KICK;
    kick2.body.start_hz = 200, kick2.body.decay_seconds = 0.16, kick2.noise.amp = 0.8;
    DrumSpec snare = {.body = {.start_hz = 240, .end_hz = 185, .glide_seconds = 0.02, .decay_seconds = 0.06, .amp = 0.7},
                      .overtone = {.start_hz = 330, .end_hz = 330, .glide_seconds = 0.01, .decay_seconds = 0.04, .amp = 0.3},
                      .noise = {.kind = BANDPASS, .hz = 4500, .q = 0.5, .decay_seconds = 0.12, .amp = 1.3},
                      .length_seconds = 0.4};
    DrumSpec esnare = snare;
    esnare.noise.hz = 6000, esnare.noise.decay_seconds = 0.09, esnare.body.start_hz = 280;
    // The wires radiate little above 14 kHz: what lies there is kept 15 dB down, and
    // body and crack below it stay as they are.
    snare.top_hz = 14000, snare.top_db = -15;
    // Has to be set again here, because esnare was copied before snare got its top. -15 dB is a
    // factor of about 0.18 in amplitude.
    esnare.top_hz = 14000, esnare.top_db = -15;
    const DrumSpec tom = {.body = {.start_hz = 140, .end_hz = 100, .glide_seconds = 0.12, .decay_seconds = 0.3, .amp = 1},
                          .noise = {.kind = BANDPASS, .hz = 1200, .q = 0.8, .decay_seconds = 0.03, .amp = 0.3},
                          .length_seconds = 0.8};
    // Cymbals: a wash of noise and a cluster of metal partials, both falling away above
    // the plate's top (air_hz); the ride adds the stick's ping over a quieter wash. The
    // tops sit where whole drum songs get their share above 16 kHz from hats and ride.
    const DrumSpec hat = {.noise = {.kind = HIGHPASS, .hz = 7000, .q = 0.7, .decay_seconds = 0.035, .amp = 0.6},
                          .metal_hz = 400, .metal_decay = 0.03, .metal_amp = 0.5, .air_hz = 17300, .length_seconds = 0.15};
    // Noise and metal decay move together in the three hats, so that neither part is left ringing
    // alone, and the length follows: 0.15 s closed, 0.2 s for the pedal and 0.7 s open.
    DrumSpec pedal_hat = hat;
    pedal_hat.noise.decay_seconds = 0.05, pedal_hat.metal_decay = 0.05, pedal_hat.length_seconds = 0.2;
    DrumSpec open_hat = hat;
    open_hat.noise.decay_seconds = 0.3, open_hat.metal_decay = 0.3, open_hat.length_seconds = 0.7;
    open_hat.noise.hz = 4500, open_hat.air_hz = 16200;
    const DrumSpec crash = {.noise = {.kind = HIGHPASS, .hz = 3500, .q = 0.6, .decay_seconds = 0.6, .amp = 1},
                            .metal_hz = 350, .metal_decay = 0.8, .metal_amp = 0.35, .air_hz = 10500, .length_seconds = 1.6};
    DrumSpec splash = crash;
    splash.noise.decay_seconds = 0.25, splash.metal_decay = 0.3, splash.length_seconds = 0.8, splash.noise.hz = 5000, splash.air_hz = 12500;
    DrumSpec china = crash;
    china.noise.kind = BANDPASS, china.noise.hz = 3000, china.noise.q = 1.5, china.metal_hz = 250, china.metal_amp = 0.6;
    // The ping is two steady tones, 3150 and 4730 Hz, about a fifth apart. The noise, with a decay
    // of 0.05 s, is only the stick's touch; the metal partials, with 1.2 s, are what rings on
    // behind the ping.
    const DrumSpec ride = {.body = {.start_hz = 3150, .end_hz = 3150, .glide_seconds = 0.01, .decay_seconds = 0.6, .amp = 0.2},
                           .overtone = {.start_hz = 4730, .end_hz = 4730, .glide_seconds = 0.01, .decay_seconds = 0.35, .amp = 0.1},
                           .noise = {.kind = HIGHPASS, .hz = 4000, .q = 0.7, .decay_seconds = 0.05, .amp = 0.6},
                           .metal_hz = 520, .metal_decay = 1.2, .metal_amp = 0.4, .air_hz = 15500, .length_seconds = 1.4};
    const DrumSpec bell = {.body = {.start_hz = 2100, .end_hz = 2100, .glide_seconds = 0.01, .decay_seconds = 0.5, .amp = 0.6},
                           .overtone = {.start_hz = 3170, .end_hz = 3170, .glide_seconds = 0.01, .decay_seconds = 0.35, .amp = 0.4},
                           .metal_hz = 600, .metal_decay = 0.6, .metal_amp = 0.2, .air_hz = 12000, .length_seconds = 1.0};
    // Four bursts 9 ms apart start at 0, 9, 18 and 27 ms. That is too close to be heard as
    // separate claps, so they blur into the ragged edge of several hands.
    const DrumSpec clap = {.noise = {.kind = BANDPASS, .hz = 1200, .q = 1.0, .decay_seconds = 0.08, .amp = 1.4},
                           .bursts = 4, .burst_spacing = 0.009, .length_seconds = 0.3};
    const DrumSpec stick = {.body = {.start_hz = 1800, .end_hz = 1700, .glide_seconds = 0.01, .decay_seconds = 0.02, .amp = 0.7},
                            .noise = {.kind = BANDPASS, .hz = 3000, .q = 1.5, .decay_seconds = 0.015, .amp = 0.8},
                            .length_seconds = 0.12};
    const DrumSpec tambourine = {.noise = {.kind = HIGHPASS, .hz = 7000, .q = 0.7, .decay_seconds = 0.12, .amp = 1},
                                 .metal_hz = 900, .metal_decay = 0.12, .metal_amp = 0.4, .air_hz = 17700,
                                 .bursts = 3, .burst_spacing = 0.015, .length_seconds = 0.4};
    const DrumSpec cowbell = {.body = {.start_hz = 545, .end_hz = 545, .glide_seconds = 0.01, .decay_seconds = 0.25, .amp = 0.7},
                              .overtone = {.start_hz = 815, .end_hz = 815, .glide_seconds = 0.01, .decay_seconds = 0.2, .amp = 0.5},
                              .noise = {.kind = BANDPASS, .hz = 2500, .q = 1, .decay_seconds = 0.01, .amp = 0.3},
                              .length_seconds = 0.5};
    // From the first of 24 bursts to the last, 30 ms apart, is 0.69 s, a rattle of about 33
    // strokes a second. The sample's length of 1 s leaves 0.31 s for the last one to die away.
    const DrumSpec vibraslap = {.noise = {.kind = BANDPASS, .hz = 2800, .q = 3, .decay_seconds = 0.4, .amp = 1},
                                .bursts = 24, .burst_spacing = 0.03, .length_seconds = 1.0};
    const DrumSpec bongo = {.body = {.start_hz = 420, .end_hz = 380, .glide_seconds = 0.03, .decay_seconds = 0.12, .amp = 1},
                            .noise = {.kind = BANDPASS, .hz = 2000, .q = 1, .decay_seconds = 0.01, .amp = 0.4},
                            .length_seconds = 0.35};
    const DrumSpec conga = {.body = {.start_hz = 300, .end_hz = 280, .glide_seconds = 0.03, .decay_seconds = 0.2, .amp = 1},
                            .noise = {.kind = BANDPASS, .hz = 1500, .q = 1, .decay_seconds = 0.015, .amp = 0.4},
                            .length_seconds = 0.5};
    DrumSpec mute_conga = conga;
    mute_conga.body.decay_seconds = 0.06, mute_conga.length_seconds = 0.25;
    // The damped head is slapped: its crack is a bright one.
    mute_conga.noise.kind = HIGHPASS, mute_conga.noise.hz = 3000;
    const DrumSpec timbale = {.body = {.start_hz = 520, .end_hz = 500, .glide_seconds = 0.02, .decay_seconds = 0.25, .amp = 0.8},
                              .overtone = {.start_hz = 1210, .end_hz = 1200, .glide_seconds = 0.02, .decay_seconds = 0.15, .amp = 0.3},
                              .noise = {.kind = BANDPASS, .hz = 4000, .q = 1, .decay_seconds = 0.03, .amp = 0.5},
                              .length_seconds = 0.6};
    // A metal bell struck with a stick: the stick's tick rides on the bell's two tones.
    const DrumSpec agogo = {.body = {.start_hz = 920, .end_hz = 920, .glide_seconds = 0.01, .decay_seconds = 0.3, .amp = 0.8},
                            .overtone = {.start_hz = 2150, .end_hz = 2150, .glide_seconds = 0.01, .decay_seconds = 0.15, .amp = 0.3},
                            .noise = {.kind = HIGHPASS, .hz = 5000, .q = 0.7, .decay_seconds = 0.004, .amp = 0.12},
                            .length_seconds = 0.6};
    // Seeds and beads in a shell: a hiss that, like the cymbals', falls away at the top.
    const DrumSpec shaker = {.noise = {.kind = HIGHPASS, .hz = 5000, .q = 0.8, .decay_seconds = 0.05, .amp = 1, .attack_seconds = 0.02},
                             .air_hz = 11000, .length_seconds = 0.2};
    DrumSpec cabasa = shaker;
    cabasa.noise.hz = 7000, cabasa.noise.decay_seconds = 0.08, cabasa.length_seconds = 0.3, cabasa.air_hz = 16000;
    // The noise band sits on the same 2600 Hz as the tone, so it is heard as air in the whistle,
    // and the 30 Hz vibrato is the flutter of the pea. After the hold of 0.15 s the decay has 0.1
    // s of the sample left.
    const DrumSpec whistle = {.body = {.start_hz = 2600, .end_hz = 2600, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 0.8},
                              .noise = {.kind = BANDPASS, .hz = 2600, .q = 4, .decay_seconds = 0.05, .amp = 0.2},
                              .length_seconds = 0.25, .vibrato_hz = 30, .vibrato_cents = 40, .hold_seconds = 0.15};
    DrumSpec long_whistle = whistle;
    long_whistle.hold_seconds = 0.55, long_whistle.length_seconds = 0.7;
    const DrumSpec guiro = {.noise = {.kind = BANDPASS, .hz = 3500, .q = 2, .decay_seconds = 0.03, .amp = 1},
                            .bursts = 6, .burst_spacing = 0.02, .length_seconds = 0.2};
    DrumSpec long_guiro = guiro;
    // Twenty bursts 0.02 s apart reach to 0.38 s, past the 0.2 s of the short guiro, so the length
    // has to grow along with the count.
    long_guiro.bursts = 20, long_guiro.length_seconds = 0.5;
    const DrumSpec claves = {.body = {.start_hz = 2500, .end_hz = 2500, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 1},
                             .length_seconds = 0.2};
    const DrumSpec block = {.body = {.start_hz = 1100, .end_hz = 1050, .glide_seconds = 0.01, .decay_seconds = 0.05, .amp = 1},
                            .overtone = {.start_hz = 3000, .end_hz = 3000, .glide_seconds = 0.01, .decay_seconds = 0.02, .amp = 0.3},
                            .noise = {.kind = BANDPASS, .hz = 2500, .q = 1.5, .decay_seconds = 0.008, .amp = 0.4},
                            .length_seconds = 0.2};
    // The pitch of this friction drum slides through the whole stroke: down from 600 to 350 Hz
    // here, and up a full octave from 350 to 700 Hz in the open one. The hold keeps the level up
    // while the glide of 0.12 s passes; otherwise the short decay would hide most of it.
    const DrumSpec cuica = {.body = {.start_hz = 600, .end_hz = 350, .glide_seconds = 0.12, .decay_seconds = 0.08, .amp = 1},
                            .length_seconds = 0.25, .hold_seconds = 0.08};
    DrumSpec open_cuica = cuica;
    open_cuica.body.start_hz = 350, open_cuica.body.end_hz = 700, open_cuica.hold_seconds = 0.15, open_cuica.length_seconds = 0.4;
    // A struck steel bar: two modes over a faint shimmer of high partials that ring with them.
    const DrumSpec triangle = {.body = {.start_hz = 4200, .end_hz = 4200, .glide_seconds = 0.01, .decay_seconds = 0.12, .amp = 0.6},
                               .overtone = {.start_hz = 6900, .end_hz = 6900, .glide_seconds = 0.01, .decay_seconds = 0.1, .amp = 0.3},
                               .metal_hz = 1400, .metal_decay = 0.1, .metal_amp = 0.6, .length_seconds = 0.25};
    DrumSpec open_triangle = triangle;
    open_triangle.body.decay_seconds = 0.9, open_triangle.overtone.decay_seconds = 0.7, open_triangle.length_seconds = 1.4;
    open_triangle.metal_decay = 0.7;

    // The keys below and above the classic kit. High Q: a synthesiser's falling blip.
    const DrumSpec high_q = {.body = {.start_hz = 2400, .end_hz = 600, .glide_seconds = 0.03, .decay_seconds = 0.04, .amp = 1},
                             .overtone = {.start_hz = 4800, .end_hz = 1200, .glide_seconds = 0.03, .decay_seconds = 0.02, .amp = 0.3},
                             .length_seconds = 0.15};
    // Slapstick: two boards clapped together, one dry crack.
    const DrumSpec slap = {.body = {.start_hz = 950, .end_hz = 850, .glide_seconds = 0.01, .decay_seconds = 0.015, .amp = 0.5},
                           .noise = {.kind = BANDPASS, .hz = 2600, .q = 0.8, .decay_seconds = 0.025, .amp = 1.4},
                           .length_seconds = 0.15};
    // A record pushed against the needle, then pulled back: the groove's buzz sweeps.
    const DrumSpec scratch_push = {.body = {.start_hz = 250, .end_hz = 900, .glide_seconds = 0.07, .decay_seconds = 0.08, .amp = 0.6},
                                   .overtone = {.start_hz = 750, .end_hz = 2700, .glide_seconds = 0.07, .decay_seconds = 0.06, .amp = 0.4},
                                   .noise = {.kind = BANDPASS, .hz = 1800, .q = 0.9, .decay_seconds = 0.06, .amp = 0.8, .attack_seconds = 0.02},
                                   .length_seconds = 0.25, .vibrato_hz = 35, .vibrato_cents = 150};
    DrumSpec scratch_pull = scratch_push;
    // The overtone stays at three times the body all through the glide: 250 to 900 against 750 to
    // 2700 Hz in the push, 900 to 200 against 2700 to 600 Hz here. The glide times must match as
    // well, or the two drift apart and are heard as separate tones.
    scratch_pull.body.start_hz = 900, scratch_pull.body.end_hz = 200, scratch_pull.body.glide_seconds = 0.1;
    scratch_pull.overtone.start_hz = 2700, scratch_pull.overtone.end_hz = 600, scratch_pull.overtone.glide_seconds = 0.1;
    // Drumsticks clicked together: higher and drier than claves.
    const DrumSpec sticks = {.body = {.start_hz = 2900, .end_hz = 2800, .glide_seconds = 0.005, .decay_seconds = 0.012, .amp = 0.8},
                             .overtone = {.start_hz = 4700, .end_hz = 4700, .glide_seconds = 0.005, .decay_seconds = 0.008, .amp = 0.4},
                             .noise = {.kind = BANDPASS, .hz = 3800, .q = 1.2, .decay_seconds = 0.008, .amp = 0.6},
                             .length_seconds = 0.1};
    // Square click: one short square-wave pulse, its fundamental and third harmonic.
    const DrumSpec square_click = {.body = {.start_hz = 1500, .end_hz = 1500, .glide_seconds = 0.001, .decay_seconds = 0.006, .amp = 1},
                                   .overtone = {.start_hz = 4500, .end_hz = 4500, .glide_seconds = 0.001, .decay_seconds = 0.006, .amp = 0.33},
                                   .length_seconds = 0.06};
    // A mechanical metronome's tick, and the bell on its first beat.
    const DrumSpec metronome_click = {.body = {.start_hz = 2100, .end_hz = 2000, .glide_seconds = 0.003, .decay_seconds = 0.01, .amp = 0.8},
                                      .noise = {.kind = BANDPASS, .hz = 5000, .q = 1.5, .decay_seconds = 0.004, .amp = 0.6},
                                      .length_seconds = 0.08};
    const DrumSpec metronome_bell = {.body = {.start_hz = 2640, .end_hz = 2640, .glide_seconds = 0.002, .decay_seconds = 0.35, .amp = 0.8},
                                     .overtone = {.start_hz = 6630, .end_hz = 6630, .glide_seconds = 0.002, .decay_seconds = 0.15, .amp = 0.3},
                                     .noise = {.kind = BANDPASS, .hz = 5000, .q = 1.5, .decay_seconds = 0.004, .amp = 0.4},
                                     .length_seconds = 0.8};
    // A shaker is a longer tube than the maracas: a fuller hiss that swells in.
    DrumSpec big_shaker = shaker;
    big_shaker.noise.hz = 4000, big_shaker.noise.attack_seconds = 0.035, big_shaker.noise.decay_seconds = 0.07;
    big_shaker.length_seconds = 0.3, big_shaker.air_hz = 12000;
    // Sleigh bells: a cluster of small jingles, shaken so that they sound a few times.
    const DrumSpec jingle_bell = {.noise = {.kind = HIGHPASS, .hz = 5500, .q = 0.7, .decay_seconds = 0.18, .amp = 0.7},
                                  .metal_hz = 1250, .metal_decay = 0.2, .metal_amp = 0.6, .air_hz = 14000,
                                  .bursts = 4, .burst_spacing = 0.02, .length_seconds = 0.6};
    // Bell tree: a stick drawn down a stack of small bells, from the smallest, a
    // glissando that rings on.
    const DrumSpec bell_tree = {.body = {.start_hz = 5600, .end_hz = 2500, .glide_seconds = 0.7, .decay_seconds = 0.8, .amp = 0.6},
                                .overtone = {.start_hz = 13000, .end_hz = 6000, .glide_seconds = 0.7, .decay_seconds = 0.5, .amp = 0.2},
                                .metal_hz = 1700, .metal_decay = 0.9, .metal_amp = 0.25, .air_hz = 13000,
                                .length_seconds = 1.5, .vibrato_hz = 14, .vibrato_cents = 60};
    // Castanets: the two shells meet twice in quick succession.
    const DrumSpec castanets = {.body = {.start_hz = 1900, .end_hz = 1800, .glide_seconds = 0.005, .decay_seconds = 0.012, .amp = 0.5},
                                .noise = {.kind = BANDPASS, .hz = 3000, .q = 1.5, .decay_seconds = 0.012, .amp = 1.2},
                                .bursts = 2, .burst_spacing = 0.014, .length_seconds = 0.12};
    // Surdo: the samba's big bass drum, muted by the hand or left to boom.
    const DrumSpec mute_surdo = {.body = {.start_hz = 95, .end_hz = 68, .glide_seconds = 0.04, .decay_seconds = 0.12, .amp = 1},
                                 .overtone = {.start_hz = 150, .end_hz = 140, .glide_seconds = 0.03, .decay_seconds = 0.05, .amp = 0.25},
                                 .noise = {.kind = LOWPASS, .hz = 1500, .q = 0.7, .decay_seconds = 0.01, .amp = 0.3},
                                 .length_seconds = 0.45};
    DrumSpec open_surdo = mute_surdo;
    // Both tonal parts are let ring, and the length goes from 0.45 to 1 s to hold them. Pitch and
    // strike stay those of the muted surdo, so the two strokes sound as one drum.
    open_surdo.body.decay_seconds = 0.35, open_surdo.overtone.decay_seconds = 0.2, open_surdo.length_seconds = 1.0;

    // Each row is a name, a note number, a spec, a sample format and a level. The notes other than
    // 60 are General MIDI percussion keys: 35 and 36 the bass drums, 38 and 40 the snares, 45 a
    // tom, 56 the cowbell. The rows kept at 8 bits, S8 and U8, use specs of noise or metal without
    // a body or overtone, where the hiss covers the coarse steps; a tonal drum that fades out
    // would expose them.
    return {
        {"drum_high_q", 60, high_q, S16, 40},           {"drum_slap", 60, slap, U16, 80},
        {"drum_scratch_push", 60, scratch_push, S16, 38}, {"drum_scratch_pull", 60, scratch_pull, S16, 40},
        {"drum_sticks", 60, sticks, S16, 80},           {"drum_square_click", 60, square_click, U16, 50},
        {"drum_metronome_click", 60, metronome_click, S16, 50}, {"drum_metronome_bell", 60, metronome_bell, S16, 27},
        {"drum_kick_acoustic", 35, KICK, S16, 90},      {"drum_kick", 36, kick2, S16, 90},
        {"drum_side_stick", 60, stick, U16, 90},         {"drum_snare_acoustic", 38, snare, U16, 100},
        {"drum_hand_clap", 60, clap, U16, 90},           {"drum_snare_electric", 40, esnare, U16, 100},
        {"drum_tom", 45, tom, S16, 60},                 {"drum_hihat_closed", 60, hat, S8, 85},
        {"drum_hihat_pedal", 60, pedal_hat, S8, 80},     {"drum_hihat_open", 60, open_hat, S8, 48},
        {"drum_crash", 60, crash, S16, 55},              {"drum_ride", 60, ride, S16, 36},
        {"drum_china", 60, china, S16, 64},              {"drum_ride_bell", 60, bell, S16, 27},
        {"drum_tambourine", 60, tambourine, U8, 110},     {"drum_splash", 60, splash, S16, 46},
        {"drum_cowbell", 56, cowbell, S16, 45},          {"drum_vibraslap", 60, vibraslap, U8, 130},
        {"drum_bongo", 60, bongo, S16, 65},              {"drum_conga_mute", 62, mute_conga, S16, 70},
        {"drum_conga", 63, conga, S16, 65},              {"drum_timbale", 65, timbale, S16, 75},
        {"drum_agogo", 67, agogo, S16, 65},              {"drum_cabasa", 60, cabasa, U8, 80},
        {"drum_maracas", 60, shaker, U8, 60},            {"drum_whistle_short", 60, whistle, S16, 50},
        {"drum_whistle_long", 60, long_whistle, S16, 50}, {"drum_guiro_short", 60, guiro, U8, 100},
        {"drum_guiro_long", 60, long_guiro, U8, 90},     {"drum_claves", 75, claves, S16, 65},
        {"drum_woodblock", 76, block, S16, 75},          {"drum_cuica_mute", 60, cuica, S16, 45},
        {"drum_cuica_open", 60, open_cuica, S16, 45},    {"drum_triangle_mute", 60, triangle, S16, 50},
        {"drum_triangle_open", 60, open_triangle, S16, 50},
        {"drum_shaker", 60, big_shaker, U8, 45},          {"drum_jingle_bell", 60, jingle_bell, S16, 60},
        {"drum_bell_tree", 60, bell_tree, S16, 40},       {"drum_castanets", 60, castanets, U16, 80},
        {"drum_surdo_mute", 60, mute_surdo, S16, 72},     {"drum_surdo_open", 60, open_surdo, S16, 60},
    };
}
