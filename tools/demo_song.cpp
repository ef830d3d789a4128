// orvastel-demosong: writes the demo song, about 47 seconds in C major: a piano and
// string intro, then bass, drums and a melody passed from flute to saxophone to
// violin, and a slowing close on a held chord.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/midi_writer.h"

namespace {

// All times in the song are ticks, and demo_song passes this same value to midi_file as the
// division. Changing it rescales the music, but the small fixed offsets below (10, 20, 30, 40 or
// 60 ticks) would not scale with it.
constexpr uint32_t QUARTER = 480;
constexpr uint32_t EIGHTH = QUARTER / 2;
constexpr uint32_t BAR = QUARTER * 4;
constexpr int DRUMS = 9;

// The numbers are the order of writing at equal ticks, so they matter. Tempo, program, controller
// and bend come before NOTE_ON, which lets a note start with the sound, level and pitch set on its
// own tick.
enum EventKind : int32_t { NOTE_OFF = 0, TEMPO = 1, PROGRAM = 2, CONTROLLER = 3, BEND = 4, NOTE_ON = 5 };

// The use of a and b depends on the kind: key and velocity for notes, controller number and value,
// or the program, the bend (8192 is centre) or the microseconds per quarter in a alone.
struct Event {
    uint32_t tick;
    EventKind kind;
    int channel, a, b;
};

// Events in absolute ticks; sorted (note-offs first at equal times) when written.
struct Part {
    std::vector<Event> events;

    // Adds both ends at once, so every note gets its note-off. The end may lie beyond events added
    // later, since track() sorts everything.
    void note(uint32_t at, uint32_t length, int channel, int key, int velocity)
    {
        events.push_back({at, NOTE_ON, channel, key, velocity});
        events.push_back({at + length, NOTE_OFF, channel, key, 0});
    }
    void control(uint32_t at, int channel, int number, int value) { events.push_back({at, CONTROLLER, channel, number, value}); }
    void program(uint32_t at, int channel, int number) { events.push_back({at, PROGRAM, channel, number, 0}); }
    void bend(uint32_t at, int channel, int value) { events.push_back({at, BEND, channel, value, 0}); }
    // Stores microseconds per quarter, rounded down: 88 bpm becomes 681818. A bpm of 0 would
    // divide by zero.
    void tempo(uint32_t at, int bpm) { events.push_back({at, TEMPO, 0, 60000000 / bpm, 0}); }

    // Sorts a copy, so the part itself is left as it was filled, then turns absolute ticks into
    // the deltas that MidiTrack expects.
    MidiTrack track(const std::string& name, bool time_signature = false) const
    {
        std::vector<Event> sorted = events;
        // The sort is stable, so events of the same tick and kind keep the order in which they
        // were added.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Event& x, const Event& y) {
            return x.tick != y.tick ? x.tick < y.tick : x.kind < y.kind;
        });
        MidiTrack t;
        t.meta(0, 0x03, name);
        if (time_signature)
            t.meta(0, 0x58, std::string("\x04\x02\x18\x08", 4));   // 4/4
        uint32_t now = 0;
        for (const Event& e : sorted) {
            // Both ticks are unsigned; only the sorting above keeps this difference from wrapping
            // round to a huge delta.
            const uint32_t delta = e.tick - now;
            now = e.tick;
            switch (e.kind) {
            case NOTE_OFF: t.note_off(delta, e.channel, e.a); break;
            case NOTE_ON: t.note_on(delta, e.channel, e.a, e.b); break;
            case TEMPO: t.tempo(delta, static_cast<uint32_t>(e.a)); break;
            case PROGRAM: t.program(delta, e.channel, e.a); break;
            case CONTROLLER: t.controller(delta, e.channel, e.a, e.b); break;
            case BEND: t.pitch_bend(delta, e.channel, e.a); break;
            }
        }
        // The end marker comes a quarter after the part's last event, so each track ends at its
        // own time.
        t.end(QUARTER);
        return t;
    }
};

// I - vi - IV - V in C, as root and the three chord tones in the middle register.
struct Chord {
    // The tones rise from low to high, but the lowest need not be the root: the third chord has
    // root 41 (F) and starts on 57 (A). Code that wants the bass note must use root, not tones[0].
    int root;
    int tones[3];
};
constexpr Chord PROGRESSION[4] = {{36, {60, 64, 67}}, {45, {57, 60, 64}}, {41, {57, 60, 65}}, {43, {55, 59, 62}}};
constexpr Chord FINAL = {36, {60, 64, 67}};

// Bars count from 0 here, while the comments on the parts count from 1. Bar 6 gives the third
// chord (6 % 4 = 2); from bar 16 on the closing chord holds. A negative bar would index outside
// the table.
const Chord& chord_of(int bar) { return bar >= 16 ? FINAL : PROGRESSION[bar % 4]; }
uint32_t bar_tick(int bar) { return static_cast<uint32_t>(bar) * BAR; }

// A phrase as (start in eighths, length in eighths, key) over four bars.
struct Note {
    // Start counts from the beginning of the phrase, so a note must end by 32 to stay within the
    // four bars.
    int start, length, key;
};
const std::vector<Note> PHRASE_A = {
    {0, 2, 76}, {2, 2, 79}, {4, 1, 81}, {5, 1, 79}, {6, 2, 76},
    {8, 3, 72}, {11, 1, 74}, {12, 4, 76},
    {16, 2, 77}, {18, 1, 76}, {19, 1, 74}, {20, 2, 72}, {22, 2, 69},
    {24, 2, 71}, {26, 2, 74}, {28, 4, 79}};
const std::vector<Note> PHRASE_B = {
    {0, 3, 79}, {3, 1, 77}, {4, 2, 76}, {6, 2, 72},
    {8, 2, 76}, {10, 1, 74}, {11, 1, 72}, {12, 4, 69},
    {16, 2, 72}, {18, 2, 74}, {20, 2, 77}, {22, 2, 81},
    {24, 6, 79}, {30, 2, 74}};
const std::vector<Note> PHRASE_C = {
    {0, 2, 76}, {2, 2, 79}, {4, 1, 81}, {5, 1, 84}, {6, 2, 83},
    {8, 3, 81}, {11, 1, 79}, {12, 4, 76},
    {16, 2, 77}, {18, 1, 79}, {19, 1, 81}, {20, 2, 84}, {22, 2, 81},
    {24, 2, 79}, {26, 2, 77}, {28, 2, 74}, {30, 2, 71}};

// Places a phrase at any bar; transpose is in semitones. Each note stops 20 ticks early, so an
// eighth sounds for 220 of its 240 ticks and leaves a gap before the next. A length of 0 would
// wrap round to a huge tick count.
void phrase(Part& part, const std::vector<Note>& notes, int first_bar, int channel, int velocity, int transpose)
{
    for (const Note& n : notes)
        part.note(bar_tick(first_bar) + static_cast<uint32_t>(n.start) * EIGHTH,
                  static_cast<uint32_t>(n.length) * EIGHTH - 20, channel, n.key + transpose, velocity);
}

// Fills one Part for each instrument, each on a channel of its own, plus one for the tempo. Only
// the bar numbers line the parts up, so the sections can be written in any order.
std::string demo_song()
{
    Part tempo, piano, strings, bass, lead, drums, harp, organ, choir;

    // Tempo: a calm intro, the band at 100, and a slowing close.
    tempo.tempo(0, 88);
    // The quarters at each tempo are 16 at 88, 46 at 100, one each at 92 and 84, and 8 at 72,
    // which makes about 46.5 seconds up to bar 18.
    tempo.tempo(bar_tick(4), 100);
    tempo.tempo(bar_tick(15) + 2 * QUARTER, 92);
    tempo.tempo(bar_tick(15) + 3 * QUARTER, 84);
    tempo.tempo(bar_tick(16), 72);

    // Piano (channel 0): arpeggios under the pedal in the intro, then chords.
    piano.program(0, 0, 0);
    piano.control(0, 0, 7, 100);
    piano.control(0, 0, 10, 44);
    for (int bar = 0; bar < 16; ++bar) {
        const Chord& c = chord_of(bar);
        const uint32_t t0 = bar_tick(bar);
        // The pedal lifts on the bar line to silence the old chord and goes down 10 ticks later,
        // while the new notes are still held, so that it catches them. Pressing it on the same
        // tick would leave no time between the two.
        piano.control(t0, 0, 64, 0);
        piano.control(t0 + 10, 0, 64, 127);
        if (bar < 4) {
            // The bass note, then the chord up to the octave and back: 48, 60, 64, 67, 72, 67, 64,
            // 60 in the first bar. The first note is 12 louder.
            const int keys[8] = {c.root + 12, c.tones[0], c.tones[1], c.tones[2], c.tones[0] + 12, c.tones[2], c.tones[1], c.tones[0]};
            for (int i = 0; i < 8; ++i)
                piano.note(t0 + static_cast<uint32_t>(i) * EIGHTH, EIGHTH, 0, keys[i], 62 + (i == 0 ? 12 : 0));
        } else {
            for (int beat = 0; beat < 4; ++beat) {
                const int velocity = beat % 2 == 0 ? 66 : 54;
                // The fourth chord comes half a beat late, at tick 1680 of the bar instead of
                // 1440, for a syncopated push into the next bar.
                const uint32_t at = t0 + static_cast<uint32_t>(beat) * QUARTER + (beat == 3 ? EIGHTH : 0);
                for (const int key : c.tones)
                    piano.note(at, EIGHTH, 0, key, velocity);
            }
        }
    }
    piano.control(bar_tick(16), 0, 64, 0);
    piano.control(bar_tick(16) + 10, 0, 64, 127);
    for (const int key : {48, 55, 60, 64, 67, 72})
        piano.note(bar_tick(16), 2 * BAR - QUARTER, 0, key, 70);
    // The last chord's note-offs come a quarter before this, so the pedal alone holds it until
    // here.
    piano.control(bar_tick(18), 0, 64, 0);

    // Strings (channel 1): whole-bar chords; the expression swells through the intro.
    strings.program(0, 1, 48);
    strings.control(0, 1, 7, 92);
    strings.control(0, 1, 10, 84);
    // 33 steps, 240 ticks apart, lead from 30 to 120. Multiplying before dividing keeps the steps
    // even: 90 / 32 on its own would be 2 and stop the swell at 94.
    for (int step = 0; step <= 32; ++step)
        strings.control(static_cast<uint32_t>(step) * (4 * BAR / 32), 1, 11, 30 + step * 90 / 32);
    // Tones from 60 up drop an octave and lower ones stay, which puts all of them between 48 and
    // 59: 60, 64, 67 become 48, 52, 55, while 57 stays.
    for (int bar = 0; bar < 16; ++bar)
        for (const int key : chord_of(bar).tones)
            strings.note(bar_tick(bar), BAR - 30, 1, key - 12 + (key < 60 ? 12 : 0), 64);
    for (const int key : {52, 55, 60})
        strings.note(bar_tick(16), 2 * BAR - QUARTER, 1, key, 70);
    // Starts from the 120 where the intro's swell ended, so the level does not jump, and falls to
    // 40 at bar 18.
    for (int step = 0; step <= 16; ++step)
        strings.control(bar_tick(16) + static_cast<uint32_t>(step) * (2 * BAR / 16), 1, 11, 120 - step * 5);

    // Bass (channel 2): roots and octaves in eighths from bar 5.
    bass.program(0, 2, 33);
    bass.control(0, 2, 7, 104);
    bass.control(0, 2, 10, 64);
    for (int bar = 4; bar < 16; ++bar) {
        const int root = chord_of(bar).root;
        // Semitones above the root: 12 is the octave, 7 the fifth, and 10 a passing note before
        // the next bar. Notes last 200 of 240 ticks, so that repeated roots are heard apart.
        const int pattern[8] = {0, 0, 12, 0, 7, 0, 12, 10};
        for (int i = 0; i < 8; ++i)
            bass.note(bar_tick(bar) + static_cast<uint32_t>(i) * EIGHTH, EIGHTH - 40, 2, root + pattern[i], i % 2 == 0 ? 96 : 80);
    }
    bass.note(bar_tick(16), 2 * BAR - QUARTER, 2, 36, 100);

    // Lead (channel 3): flute, then a saxophone that scoops into its notes with the
    // pitch wheel, then a violin an octave up.
    lead.program(0, 3, 73);
    lead.control(0, 3, 7, 100);
    lead.control(0, 3, 10, 60);
    lead.control(0, 3, 91, 40);
    phrase(lead, PHRASE_A, 4, 3, 92, 0);
    // The phrase's last note stops 20 ticks before the bar line, so the change of instrument 10
    // ticks before it falls into the silence. The change to the violin is timed the same way.
    lead.program(bar_tick(8) - 10, 3, 65);
    phrase(lead, PHRASE_B, 8, 3, 96, -12);
    for (const Note& n : PHRASE_B) {
        // Notes of a single eighth are left without a scoop and play at the centre reached by the
        // one before.
        if (n.length < 2)
            continue;
        const uint32_t at = bar_tick(8) + static_cast<uint32_t>(n.start) * EIGHTH;
        // Seven bends over 72 ticks rise from 6144 to 8192. The first shares the note's tick and
        // is written before it, so the note starts flat; the last must reach exactly 8192, or the
        // following notes would be out of tune.
        for (int s = 0; s <= 6; ++s)
            lead.bend(at + static_cast<uint32_t>(s) * 12, 3, 8192 - 2048 + s * 2048 / 6);
    }
    lead.program(bar_tick(12) - 10, 3, 40);
    lead.control(bar_tick(12) - 10, 3, 7, 96);
    phrase(lead, PHRASE_C, 12, 3, 100, 0);
    lead.note(bar_tick(16), 2 * BAR - QUARTER, 3, 72, 96);
    // The pitch falls by 960 steps, to 7232, over the first two beats of the last bar. Nothing
    // resets it, so a lead note added after this would sound flat.
    for (int s = 0; s <= 24; ++s)   // a slow fall of the last note's pitch and level
        lead.bend(bar_tick(17) + static_cast<uint32_t>(s) * 40, 3, 8192 - s * 40);
    for (int s = 0; s <= 16; ++s)
        lead.control(bar_tick(16) + static_cast<uint32_t>(s) * (2 * BAR / 16), 3, 11, 127 - s * 5);

    // Harp (channel 4): vibraphone answers in bars 9-12, then harp arpeggios that
    // sweep across the stereo field.
    harp.program(0, 4, 11);
    harp.control(0, 4, 7, 80);
    harp.control(0, 4, 10, 96);
    for (int bar = 8; bar < 12; ++bar) {
        const Chord& c = chord_of(bar);
        // The answer falls on the fourth beat, and its second note rings an eighth into the next
        // bar.
        harp.note(bar_tick(bar) + 3 * QUARTER, EIGHTH, 4, c.tones[2] + 12, 70);
        harp.note(bar_tick(bar) + 3 * QUARTER + EIGHTH, QUARTER, 4, c.tones[1] + 12, 64);
    }
    harp.program(bar_tick(12) - 20, 4, 46);
    for (int bar = 12; bar < 16; ++bar) {
        const Chord& c = chord_of(bar);
        // The sixth and eighth notes are the same key, and the first of them ends on the tick
        // where the other starts. That works only because note-offs are sorted before note-ons.
        const int keys[8] = {c.tones[0], c.tones[1], c.tones[2], c.tones[0] + 12, c.tones[1] + 12, c.tones[2] + 12, c.tones[0] + 24, c.tones[2] + 12};
        for (int i = 0; i < 8; ++i) {
            const uint32_t at = bar_tick(bar) + static_cast<uint32_t>(i) * EIGHTH;
            // The pan moves with each of the 32 notes, from 28 at the first to 97 at the last, and
            // is written before the note of its tick.
            harp.control(at, 4, 10, 28 + ((bar - 12) * 8 + i) * 72 / 32);
            harp.note(at, QUARTER, 4, keys[i], 74);
        }
    }
    for (int i = 0; i < 6; ++i)
        harp.note(bar_tick(16) + static_cast<uint32_t>(i) * 60, BAR, 4, 60 + (i * 7 + (i > 2 ? 2 : 0)) % 24 + 12, 70);

    // Organ (channel 5) and choir (channel 6) thicken the second half.
    organ.program(0, 5, 16);
    organ.control(0, 5, 7, 56);
    organ.control(0, 5, 10, 24);
    for (int bar = 8; bar < 16; ++bar)
        for (const int key : chord_of(bar).tones)
            organ.note(bar_tick(bar), BAR - 60, 5, key, 60);
    choir.program(0, 6, 52);
    choir.control(0, 6, 7, 84);
    choir.control(0, 6, 10, 100);
    // Tones up to 62 rise an octave and higher ones stay, so the voices keep between 64 and 74:
    // 60, 64, 67 become 72, 64, 67. The closing bar is held for seven quarters.
    for (int bar = 12; bar < 17; ++bar)
        for (const int key : chord_of(bar).tones)
            choir.note(bar_tick(bar), bar == 16 ? 2 * BAR - QUARTER : BAR - 30, 6, key + 12 - (key > 62 ? 12 : 0), 72);

    // Drums (channel 10): triangle and shaker in the intro, then the kit.
    drums.control(0, DRUMS, 7, 100);
    for (int bar = 0; bar < 4; ++bar) {
        drums.note(bar_tick(bar), QUARTER, DRUMS, 81, 60);
        if (bar >= 2)
            for (int i = 0; i < 8; ++i)
                drums.note(bar_tick(bar) + static_cast<uint32_t>(i) * EIGHTH, EIGHTH, DRUMS, 70, i % 2 == 0 ? 70 : 50);
    }
    drums.note(bar_tick(3) + 3 * QUARTER, EIGHTH, DRUMS, 38, 60);
    drums.note(bar_tick(3) + 3 * QUARTER + EIGHTH, EIGHTH, DRUMS, 38, 80);
    for (int bar = 4; bar < 16; ++bar) {
        const uint32_t t0 = bar_tick(bar);
        const bool ride = bar >= 12;
        if (bar == 4 || bar == 12)
            drums.note(t0, BAR, DRUMS, 49, 100);
        for (int i = 0; i < 8; ++i)
            drums.note(t0 + static_cast<uint32_t>(i) * EIGHTH, EIGHTH, DRUMS, ride ? 51 : 42, i % 2 == 0 ? 84 : 62);
        drums.note(t0, QUARTER, DRUMS, 36, 110);
        drums.note(t0 + 2 * QUARTER + EIGHTH, EIGHTH, DRUMS, 36, 90);
        drums.note(t0 + 2 * QUARTER, QUARTER, DRUMS, 36, 104);
        // The bars before the new section and before the close swap the usual fourth-beat hit for
        // a fill: eight sixteenths of 120 ticks over beats three and four, growing from 90 to 97.
        if (bar == 11 || bar == 15) {
            drums.note(t0 + QUARTER, QUARTER, DRUMS, 38, 100);
            const int fill[8] = {50, 50, 48, 48, 45, 45, 41, 41};
            for (int i = 0; i < 8; ++i)
                drums.note(t0 + 2 * QUARTER + static_cast<uint32_t>(i) * (QUARTER / 4), QUARTER / 4, DRUMS, fill[i], 90 + i);
        } else {
            drums.note(t0 + QUARTER, QUARTER, DRUMS, 38, 100);
            drums.note(t0 + 3 * QUARTER, QUARTER, DRUMS, 38, 104);
            if (bar >= 8)
                drums.note(t0 + QUARTER, QUARTER, DRUMS, 54, 60);
            if (bar >= 8)
                drums.note(t0 + 3 * QUARTER, QUARTER, DRUMS, 54, 60);
        }
        // Marks the last eighth of bars 7, 11 and 15, the ends of the four-bar phrases.
        if (bar % 4 == 3)
            drums.note(t0 + 3 * QUARTER + EIGHTH, EIGHTH, DRUMS, 46, 80);
    }
    drums.note(bar_tick(16), BAR, DRUMS, 49, 110);
    drums.note(bar_tick(16), BAR, DRUMS, 36, 110);
    drums.note(bar_tick(16), BAR, DRUMS, 57, 90);

    std::vector<MidiTrack> tracks;
    // The tempo part goes first because a format 1 file keeps its tempo map in the first track; it
    // also carries the time signature for the whole song.
    tracks.push_back(tempo.track("Orvastel demo", true));
    tracks.push_back(piano.track("Piano"));
    tracks.push_back(strings.track("Strings"));
    tracks.push_back(bass.track("Bass"));
    tracks.push_back(lead.track("Lead"));
    tracks.push_back(harp.track("Vibraphone and harp"));
    tracks.push_back(organ.track("Organ"));
    tracks.push_back(choir.track("Choir"));
    tracks.push_back(drums.track("Drums"));
    return midi_file(1, QUARTER, tracks);
}

}  // namespace

// Returns 2 for wrong usage, 1 when the file can't be written and 0 on success.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvastel-demosong OUTPUT.mid\n");
        return 2;
    }
    const std::string bytes = demo_song();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(argv[1], "wb"), std::fclose);
    // The flush is checked here because the pointer closes the file without looking at fclose's
    // result; a full disk may show only once the buffer is written out.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0) {
        std::fprintf(stderr, "orvastel-demosong: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
