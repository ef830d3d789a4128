// The bundled set sounds clean: loops that wrap without a seam, samples band-limited
// for the top of their key range, spectra and decays of their families, and levels
// that neither clip on dense arrangements nor fade out on a solo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/control_interface.h"
#include "records/instrument.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/bundled_render.h"
#include "tests/tools/sound_analysis.h"
#include "tools/patch_programs.h"

namespace {

constexpr double MINUS_1_DBFS = 0.8912509381337456;
constexpr double MIDDLE_C_HZ = 261.6255653005986;

std::vector<std::filesystem::path> patch_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(ORVASTEL_PATCH_DIR))
        if (entry.path().extension() == ".pat")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

double mean_abs_step(const std::vector<double>& d, int64_t from, int64_t to)
{
    double sum = 0;
    for (int64_t i = from; i + 1 < to; ++i)
        sum += std::fabs(d[static_cast<size_t>(i + 1)] - d[static_cast<size_t>(i)]);
    return sum / static_cast<double>(std::max<int64_t>(1, to - from - 1));
}

double second_difference(const std::vector<double>& d, int64_t i)
{
    return d[static_cast<size_t>(i + 1)] - 2 * d[static_cast<size_t>(i)] + d[static_cast<size_t>(i - 1)];
}

// Every looping sample's data go on past its loop end with what playback reads next:
// the values after the loop start for a forward loop, the mirror image for a
// bidirectional one; and no seam or turn bends the wave more than its own shape does.
TEST(BundledSetFiles, LoopsWrapWithoutASeam)
{
    int32_t loops = 0;
    for (const auto& file : patch_files()) {
        const std::vector<StoredWave> waves = read_stored_waves(file.string());
        ASSERT_FALSE(waves.empty()) << file;
        for (size_t s = 0; s < waves.size(); ++s) {
            const StoredWave& w = waves[s];
            if (!(w.modes & MODE_LOOPING) || w.loop_end <= w.loop_start)
                continue;
            SCOPED_TRACE(file.filename().string() + " sample " + std::to_string(s));
            ++loops;
            const auto& d = w.data;
            const auto frames = static_cast<int64_t>(d.size());
            EXPECT_EQ(w.fractions, 0) << "loop points fall on whole frames";
            ASSERT_GE(w.loop_start, 1);
            ASSERT_GT(w.loop_end - w.loop_start, 4);
            ASSERT_GE(frames, w.loop_end + 2) << "the data end at the loop end";
            const double step = mean_abs_step(d, w.loop_start, w.loop_end);
            const double lsb = (w.modes & MODE_16BIT) ? 1.0 : 256.0;
            // A seam may bend no more than the waveform does anywhere inside the loop.
            double inside = 0;
            for (int64_t i = w.loop_start + 1; i + 1 < w.loop_end; ++i)
                inside = std::max(inside, std::fabs(second_difference(d, i)));
            const double bend_limit = inside * 1.01 + 2 * lsb;
            const int64_t tail = std::min<int64_t>(frames - w.loop_end, 8);
            auto at = [&](int64_t i) { return d[static_cast<size_t>(i)]; };
            if (w.modes & MODE_PINGPONG) {
                for (int64_t j = 1; j < tail; ++j)
                    EXPECT_LT(std::fabs(at(w.loop_end + j) - at(w.loop_end - j)), 0.5 * step + lsb)
                        << "past the turn at frame " << j << " the data do not mirror the loop";
                // Played back, a turn repeats its neighbour: ..., d[e-1], d[e], d[e-1], ...
                EXPECT_LE(std::fabs(2 * (at(w.loop_end - 1) - at(w.loop_end))), bend_limit) << "turns at the loop end on a slope";
                EXPECT_LE(std::fabs(2 * (at(w.loop_start + 1) - at(w.loop_start))), bend_limit) << "turns at the loop start on a slope";
            } else {
                for (int64_t j = 0; j < tail; ++j)
                    EXPECT_LT(std::fabs(at(w.loop_end + j) - at(w.loop_start + j)), 0.5 * step + lsb)
                        << "seam error at frame " << j << " past the loop end";
                EXPECT_LE(std::fabs(at(w.loop_start) - 2 * at(w.loop_end - 1) + at(w.loop_end - 2)), bend_limit)
                    << "the loop does not hold whole periods";
            }
        }
    }
    EXPECT_GT(loops, 200);
}

// Played at the top key of its range at 44100 Hz, no sample folds content over the
// output's Nyquist frequency; melodic samples are stored at 44100 Hz.
TEST(BundledSetFiles, SamplesAreBandLimitedForTheTopOfTheirRange)
{
    constexpr int32_t C8_MHZ = 4186009;
    for (const auto& file : patch_files()) {
        const bool melodic = file.filename().string().rfind("gm", 0) == 0;
        const std::vector<StoredWave> waves = read_stored_waves(file.string());
        for (size_t s = 0; s < waves.size(); ++s) {
            const StoredWave& w = waves[s];
            SCOPED_TRACE(file.filename().string() + " sample " + std::to_string(s));
            if (melodic) {
                EXPECT_EQ(w.rate, 44100);
            }
            const double top = std::min(w.high_freq, C8_MHZ);
            const double limit = 22050.0 * w.root_freq / top;
            if (limit >= w.rate / 2.0)
                continue;
            // The first 16384 frames: the onset and the start of any loop, where a
            // sample is brightest; enough, and quick under the sanitizers.
            const std::vector<double> head(w.data.begin(), w.data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(w.data.size(), 16384)));
            const BandEnergy e = band_energy(head, w.rate, limit);
            // Rounding to the stored width adds white noise of its own; what lies above
            // the limit beyond four times that noise is content that folds over.
            const double lsb = (w.modes & MODE_16BIT) ? 1.0 : 256.0;
            const double noise = white_noise_above(head.size(), lsb * lsb / 12, w.rate, limit);
            EXPECT_LT(e.above, std::max(4 * noise, 3.2e-6 * (e.above + e.below)))
                << "folds over above " << limit << " Hz: " << decibels(e.above, e.above + e.below) << " dB";
        }
    }
}

struct Note {
    int32_t program;
    int32_t key;
    double hold;   // seconds
};

// One note after another on channel 0 (drums on channel 9: program -1), each in a
// slot of `slot` seconds; the WAV file starts with the first note.
std::string notes_song(const std::vector<Note>& notes, double slot)
{
    MidiTrack t;
    SecondsToTicks at;
    for (size_t i = 0; i < notes.size(); ++i) {
        const double start = 0.5 + static_cast<double>(i) * slot;
        const int32_t channel = notes[i].program < 0 ? 9 : 0;
        if (notes[i].program >= 0)
            t.program(at(start - 0.2), channel, notes[i].program);
        t.note_on(at(start), channel, notes[i].key, 100);
        t.note_off(at(start + notes[i].hold), channel, notes[i].key);
    }
    t.end(at(0.5 + static_cast<double>(notes.size()) * slot));
    return midi_file(0, 480, {t});
}

const RenderSettings MONO_44100 = {.rate = 44100, .stereo = false, .polyphony = 32, .envelope_rate = 1225, .volume = 70};

class BundledSound : public testing::Test {
protected:
    void SetUp() override { use_bundled_patch_set(); }
    Rendered render(const std::string& name, const std::string& song, const RenderSettings& settings = MONO_44100)
    {
        Rendered r = render_bundled(dir_.write(name, song), dir_.path().string(), settings);
        EXPECT_EQ(r.result, CC_END_OF_SONG);
        return r;
    }
    TempDir dir_;
};

// A middle C of each family, held 1.5 s, with what it has above 8 kHz: flutes, string
// ensembles and basses are as dull there as the real ones; a piano has a hammer's
// top, no sine wave and no harpsichord, and the bright piano more of it.
TEST_F(BundledSound, MiddleCNotesKeepTheirFamilysBrightness)
{
    constexpr double ANY = 0;
    struct Family {
        const char* name;
        int32_t program;
        double lowest_db, highest_db;   // ANY: no bound
    };
    const Family families[] = {
        {"piano", 0, -60, -40},          {"bright piano", 1, -50, -30},  {"electric piano", 4, ANY, ANY},
        {"chromatic perc.", 11, ANY, ANY}, {"organ", 16, ANY, ANY},      {"guitar", 24, ANY, ANY},
        {"bass (finger)", 33, ANY, -55}, {"bass (acoustic)", 32, ANY, -55}, {"violin", 40, ANY, ANY},
        {"string ensemble", 48, ANY, -55}, {"choir", 52, ANY, ANY},      {"brass", 61, ANY, ANY},
        {"reed", 65, ANY, ANY},          {"flute", 73, ANY, -55},        {"lead", 80, ANY, ANY},
        {"pad", 89, ANY, ANY},           {"synth effect", 99, ANY, ANY}, {"ethnic", 104, ANY, ANY},
    };
    std::vector<double> above;
    std::vector<Note> notes;
    for (const Family& f : families)
        notes.push_back({f.program, 60, 1.5});
    constexpr double SLOT = 2.5;
    const Rendered r = render("middle_c.mid", notes_song(notes, SLOT));
    for (size_t i = 0; i < notes.size(); ++i) {
        const double start = static_cast<double>(i) * SLOT;
        const BandEnergy e = band_energy(channel_slice(r.samples, 1, 0, r.rate, start, start + SLOT), r.rate, 8000);
        const double db = decibels(e.above, e.above + e.below);
        std::printf("above 8 kHz, %-16s (program %3d): %6.1f dB\n", families[i].name, families[i].program, db);
        above.push_back(db);
        if (families[i].lowest_db != ANY) {
            EXPECT_GE(db, families[i].lowest_db) << families[i].name;
        }
        if (families[i].highest_db != ANY) {
            EXPECT_LE(db, families[i].highest_db) << families[i].name;
        }
    }
    EXPECT_GT(above[1], above[0] + 3) << "the bright piano is no brighter than the grand";
}

// In struck and plucked notes the upper partials die before the fundamental: the
// energy above the fundamental, against the fundamental's, falls by half a second in.
TEST_F(BundledSound, UpperPartialsOfStruckAndPluckedNotesDieFirst)
{
    const int32_t programs[] = {0, 1, 2, 24, 25, 32, 46, 8, 11, 12};
    std::vector<Note> notes;
    for (const int32_t p : programs)
        notes.push_back({p, 60, 2.0});
    constexpr double SLOT = 2.5;
    const Rendered r = render("struck.mid", notes_song(notes, SLOT));
    for (size_t i = 0; i < notes.size(); ++i) {
        const double start = static_cast<double>(i) * SLOT;
        auto upper_to_fundamental = [&](double from, double to) {
            const std::vector<double> x = channel_slice(r.samples, 1, 0, r.rate, start + from, start + to);
            return decibels(energy_between(x, r.rate, 1.5 * MIDDLE_C_HZ, 22050),
                            energy_between(x, r.rate, 0.6 * MIDDLE_C_HZ, 1.4 * MIDDLE_C_HZ));
        };
        const double early = upper_to_fundamental(0.02, 0.25), late = upper_to_fundamental(0.5, 0.75);
        std::printf("program %3d: upper partials %6.1f dB early, %6.1f dB late\n", programs[i], early, late);
        EXPECT_LT(late, early - 5) << "program " << programs[i] << ": the upper partials hold";
    }
}

// A guitar's top is set by what radiates it, not by the string: a steel string's
// body gives little above 16 kHz and a jazz guitar's pickup and speaker little above
// 12 kHz, at any note. The low strings' pick once carried a top no real one has.
TEST_F(BundledSound, GuitarsKeepTheirTopBelowWhatRadiatesItAtEveryNote)
{
    struct Top {
        int32_t program;
        double split_hz, highest_db;
    };
    const Top tops[] = {{25, 16000, -45}, {26, 12000, -50}};
    const int32_t keys[] = {28, 36, 40, 47, 52, 60, 72, 84};
    std::vector<Note> notes;
    for (const Top& t : tops)
        for (const int32_t k : keys)
            notes.push_back({t.program, k, 1.0});
    constexpr double SLOT = 2.0;
    const Rendered r = render("guitars.mid", notes_song(notes, SLOT));
    for (size_t i = 0; i < notes.size(); ++i) {
        const Top& t = tops[i / std::size(keys)];
        const double start = static_cast<double>(i) * SLOT;
        const BandEnergy e = band_energy(channel_slice(r.samples, 1, 0, r.rate, start, start + SLOT), r.rate, t.split_hz);
        const double db = decibels(e.above, e.above + e.below);
        std::printf("program %3d, key %d: %6.1f dB above %.0f kHz\n", t.program, notes[i].key, db, t.split_hz / 1000);
        EXPECT_LE(db, t.highest_db) << "program " << t.program << ", key " << notes[i].key;
    }
}

// A held middle C of each looping family: the rendered note bends no more at the
// loop seams than the waveform itself, so no click recurs at the loop's rate.
TEST_F(BundledSound, HeldNotesPassTheirLoopSeamsWithoutAJump)
{
    const int32_t programs[] = {0, 4, 16, 19, 22, 27, 33, 40, 48, 52, 61, 65, 73, 80, 81, 88, 89, 91, 94, 109, 122};
    std::vector<Note> notes;
    for (const int32_t p : programs)
        notes.push_back({p, 60, 3.0});
    constexpr double SLOT = 3.5;
    const Rendered r = render("held.mid", notes_song(notes, SLOT));
    for (size_t i = 0; i < notes.size(); ++i) {
        const double start = static_cast<double>(i) * SLOT;
        const std::vector<double> x = channel_slice(r.samples, 1, 0, r.rate, start + 1.0, start + 2.9);
        double sum = 0, largest = 0;
        for (size_t k = 1; k + 1 < x.size(); ++k) {
            const double d2 = x[k + 1] - 2 * x[k] + x[k - 1];
            sum += d2 * d2;
            largest = std::max(largest, std::fabs(d2));
        }
        const double typical = std::sqrt(sum / static_cast<double>(x.size()));
        std::printf("program %3d: largest second difference %5.2f times its RMS\n", programs[i], largest / typical);
        // A few steps of the 16-bit output are no jump, however quiet the note has become.
        EXPECT_LT(largest, 6.0 * typical + 8 / 32768.0) << "program " << programs[i] << " jumps";
    }
}

// Notes in absolute ticks, written as one track in time order (note-offs first).
struct Timeline {
    struct Event {
        uint32_t tick;
        bool on;
        int32_t channel, key, velocity;
    };
    std::vector<Event> events;
    void note(uint32_t at, uint32_t length, int32_t channel, int32_t key, int32_t velocity)
    {
        events.push_back({at, true, channel, key, velocity});
        events.push_back({at + length, false, channel, key, 0});
    }
    MidiTrack track(MidiTrack t) const
    {
        std::vector<Event> sorted = events;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Event& a, const Event& b) {
            return a.tick != b.tick ? a.tick < b.tick : !a.on && b.on;
        });
        uint32_t now = 0;
        for (const Event& e : sorted) {
            if (e.on)
                t.note_on(e.tick - now, e.channel, e.key, e.velocity);
            else
                t.note_off(e.tick - now, e.channel, e.key);
            now = e.tick;
        }
        return t.end(480);
    }
};

// The shape of a dense real arrangement: four piano channels (one at volume 127),
// four string channels, a bass at velocity 107, a guitar, brass, choir and drums:
// 14 tracks, up to 27 notes at once.
std::string dense_arrangement()
{
    struct Part {
        int32_t channel, program, volume, pan;
    };
    const Part parts[] = {{0, 0, 127, 64}, {1, 0, 100, 40}, {2, 1, 110, 88}, {3, 4, 100, 64},
                          {4, 48, 110, 30}, {5, 49, 100, 98}, {6, 40, 100, 20}, {7, 42, 100, 108},
                          {8, 33, 120, 64}, {10, 25, 100, 80}, {11, 61, 100, 50}, {12, 52, 100, 70}};
    const int32_t chords[4][4] = {{48, 52, 55, 60}, {45, 48, 52, 57}, {41, 45, 48, 53}, {43, 47, 50, 55}};
    constexpr uint32_t BEAT = 480, BARS = 6;
    std::vector<MidiTrack> tracks;
    MidiTrack tempo;
    tracks.push_back(tempo.tempo(0, 500000).end(0));
    for (const Part& p : parts) {
        Timeline line;
        for (uint32_t bar = 0; bar < BARS; ++bar) {
            const int32_t* chord = chords[bar % 4];
            const uint32_t t0 = bar * 4 * BEAT;
            for (uint32_t beat = 0; beat < 4; ++beat) {
                const uint32_t at = t0 + beat * BEAT;
                if (p.program <= 4) {   // pianos: three-note chords on every beat
                    for (int32_t k = 1; k < 4; ++k)
                        line.note(at, BEAT - 20, p.channel, chord[k] + 12 * (p.channel % 2), beat == 0 ? 112 : 100);
                } else if (p.program == 33) {   // the bass: roots and octaves
                    line.note(at, BEAT - 40, p.channel, chord[0] - 12 + (beat % 2) * 12, 107);
                } else if (p.program == 25) {   // the guitar: two-note stabs
                    line.note(at, BEAT / 2, p.channel, chord[0] + 12, 96);
                    line.note(at, BEAT / 2, p.channel, chord[2] + 12, 96);
                } else if (beat == 0) {   // strings in pairs, brass and choir alone: held notes
                    line.note(at, 4 * BEAT - 30, p.channel, chord[(p.channel + 1) % 4] + 12, 100);
                    if (p.program < 52)
                        line.note(at, 4 * BEAT - 30, p.channel, chord[(p.channel + 2) % 4] + 12, 100);
                }
            }
        }
        MidiTrack head;
        head.program(0, p.channel, p.program).controller(0, p.channel, 7, p.volume).controller(0, p.channel, 10, p.pan);
        tracks.push_back(line.track(head));
    }
    Timeline kit;
    for (uint32_t eighth = 0; eighth < BARS * 8; ++eighth) {
        const uint32_t at = eighth * BEAT / 2;
        kit.note(at, BEAT / 2 - 10, 9, 42, 90);
        if (eighth % 4 == 0)
            kit.note(at, BEAT / 2 - 10, 9, 36, 120);
        if (eighth % 4 == 2)
            kit.note(at, BEAT / 2 - 10, 9, 38, 120);
        if (eighth % 16 == 0)
            kit.note(at, BEAT / 2 - 10, 9, 49, 120);
    }
    MidiTrack drums;
    tracks.push_back(kit.track(drums.controller(0, 9, 7, 127)));
    return midi_file(1, 480, tracks);
}

// A single piano line, mostly one note at a time, at moderate velocities.
std::string sparse_solo()
{
    MidiTrack t;
    t.program(0, 0, 0).controller(0, 0, 7, 100);
    const int32_t melody[] = {64, 62, 60, 62, 64, 64, 64, 62, 62, 62, 64, 67, 67, 64, 62, 60, 62, 64, 64, 64, 64, 62, 62, 64, 62, 60};
    for (size_t i = 0; i < std::size(melody); ++i) {
        const int32_t velocity = 64 + static_cast<int32_t>(i % 3) * 8;
        t.note_on(i == 0 ? 0 : 20, 0, melody[i], velocity);
        if (i % 4 == 0)
            t.note_on(0, 0, melody[i] - 12, velocity - 10);
        t.note_off(460, 0, melody[i]);
        if (i % 4 == 0)
            t.note_off(0, 0, melody[i] - 12);
    }
    t.end(480);
    return midi_file(0, 480, {t});
}

double dbfs(double v) { return v > 0 ? 20.0 * std::log10(v) : -300.0; }

// At the default volume a dense arrangement stays 1 dB below full scale, while a
// solo stays clearly audible; the demo, between them, does both.
TEST_F(BundledSound, DenseArrangementsStayBelowFullScaleAndSolosStayAudible)
{
    const Rendered dense = render("dense_arrangement.mid", dense_arrangement(), RenderSettings{});
    const Level dense_level = level_of(dense, 0, dense.song_length / 44100.0);
    std::printf("dense arrangement: peak %.2f dBFS, RMS %.2f dBFS, %lld clipped\n", dbfs(dense_level.peak),
                dbfs(dense_level.rms), static_cast<long long>(clipped_samples(dense)));
    EXPECT_EQ(clipped_samples(dense), 0);
    EXPECT_LE(dense_level.peak, MINUS_1_DBFS);

    const Rendered solo = render("sparse_solo.mid", sparse_solo(), RenderSettings{});
    const Level solo_level = level_of(solo, 0, solo.song_length / 44100.0);
    std::printf("sparse solo: peak %.2f dBFS, RMS %.2f dBFS\n", dbfs(solo_level.peak), dbfs(solo_level.rms));
    EXPECT_GE(dbfs(solo_level.rms), -30);

    const Rendered demo = render_bundled(ORVASTEL_DEMO_SONG, dir_.path().string(), RenderSettings{});
    const Level demo_level = level_of(demo, 0, demo.song_length / 44100.0);
    std::printf("demo: peak %.2f dBFS, RMS %.2f dBFS\n", dbfs(demo_level.peak), dbfs(demo_level.rms));
    EXPECT_LE(demo_level.peak, MINUS_1_DBFS);
    EXPECT_GE(dbfs(demo_level.rms), -30);
}

// --- Held notes of every program: release, fundamental, chorus -------------------

constexpr int32_t MEASURED_KEYS[] = {48, 60, 72};   // C3, C4, C5
constexpr double PRESSES[] = {0.2, 1.5};            // a short and a long press, seconds
constexpr double RELEASE_WINDOW = 2.0;              // seconds watched after each key-up
constexpr int32_t PROGRAMS_PER_RENDER = 16;         // keeps each WAV file small

// How long a program may ring after the key goes up: pianos, keys, guitars, basses and
// plucked strings stop nearly at once, pads, bells and effects may ring as they like,
// everything else dies within a little more than a second.
enum ReleaseGoal : int32_t { QUICK_RELEASE = 0, MODERATE_RELEASE = 1, FREE_RELEASE = 2 };

ReleaseGoal release_goal(int32_t program)
{
    switch (program) {
    case 8: case 9: case 10: case 14:      // celesta, glockenspiel, music box, tubular bells
    case 112: case 113: case 114:          // tinkle bell, agogo, steel drums
        return FREE_RELEASE;
    case 108:                              // kalimba: free tines, like marimba and xylophone
        return MODERATE_RELEASE;
    case 15: case 45: case 46:             // dulcimer, pizzicato, harp
        return QUICK_RELEASE;
    default: break;
    }
    if (program < 8 || (program >= 16 && program < 40) || (program >= 104 && program < 108))
        return QUICK_RELEASE;             // pianos, organs, guitars, basses, ethnic plucks
    if ((program >= 88 && program < 104) || program >= 119)
        return FREE_RELEASE;              // pads, synth and sound effects
    return MODERATE_RELEASE;
}

double release_limit(ReleaseGoal goal) { return goal == QUICK_RELEASE ? 0.6 : goal == MODERATE_RELEASE ? 1.2 : 1e9; }

// Pitched programs; from woodblock on, percussion and sound effects.
bool tonal(int32_t program) { return program < 115; }

double key_hz(int32_t key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

struct HeldNote {
    int32_t program, key;
    double press;
    double start;   // seconds into the WAV file, which starts with the first note
};

// Each program's notes one after another on channel 0, velocity 80; all sound is cut
// at the end of each slot, so that a bell still ringing never reaches the next note.
std::string held_notes_song(int32_t first_program, int32_t programs, std::vector<HeldNote>& notes)
{
    MidiTrack t;
    SecondsToTicks at;
    double now = 0;
    for (int32_t p = first_program; p < first_program + programs; ++p) {
        t.program(at(now), 0, p);
        for (const int32_t key : MEASURED_KEYS) {
            for (const double press : PRESSES) {
                now += 0.05;
                notes.push_back({p, key, press, now - 0.05});
                t.note_on(at(now), 0, key, 80);
                t.note_off(at(now + press), 0, key);
                now += press + RELEASE_WINDOW;
                t.controller(at(now), 0, 120, 0);
            }
        }
    }
    t.end(at(now + 0.05));
    return midi_file(0, 480, {t});
}

// Below a few steps of the 16-bit output a note has died away.
constexpr double SILENT = 2 / 32768.0;

// Seconds from the key-up until the level stays 40 dB below its level just before it:
// the end of the last 20 ms window (5 ms apart) that still reaches that. A note that
// has already died away rings for 0 s.
double release_seconds(const Rendered& r, double key_up)
{
    const double threshold = 0.01 * level_of(r, 0, key_up - 0.02, key_up).rms;
    double last = 0;
    for (double t = key_up; t + 0.02 <= key_up + RELEASE_WINDOW; t += 0.005)
        if (level_of(r, 0, t, t + 0.02).rms >= std::max(threshold, SILENT))
            last = t + 0.02 - key_up;
    return last;
}

struct NoteFigures {
    double release[2];       // after the short and the long press
    double key_up_level[2];  // RMS just before each key-up
    double fundamental_db;   // harmonic 1 against the strongest, early in the long press
};

// Every program's held notes, rendered once for all the checks below.
const std::map<std::pair<int32_t, int32_t>, NoteFigures>& held_note_figures()
{
    static const auto figures = [] {
        std::map<std::pair<int32_t, int32_t>, NoteFigures> out;
        use_bundled_patch_set();
        TempDir dir;
        for (int32_t first = 0; first < 128; first += PROGRAMS_PER_RENDER) {
            std::vector<HeldNote> notes;
            const std::string name = "held_" + std::to_string(first) + ".mid";
            const Rendered r = render_bundled(dir.write(name, held_notes_song(first, PROGRAMS_PER_RENDER, notes)),
                                              dir.path().string(), MONO_44100);
            EXPECT_EQ(r.result, CC_END_OF_SONG);
            std::filesystem::remove(dir.path() / (name.substr(0, name.size() - 3) + "wav"));
            for (const HeldNote& n : notes) {
                NoteFigures& f = out[{n.program, n.key}];
                const bool long_press = n.press == PRESSES[1];
                f.release[long_press] = release_seconds(r, n.start + n.press);
                f.key_up_level[long_press] = level_of(r, 0, n.start + n.press - 0.02, n.start + n.press).rms;
                if (long_press) {
                    const double f0 = key_hz(n.key);
                    // Early enough that struck and plucked notes still sound.
                    const std::vector<double> x = channel_slice(r.samples, 1, 0, r.rate, n.start + 0.1, n.start + 0.6);
                    const std::vector<double> h = harmonic_energies(x, r.rate, f0, static_cast<int32_t>(18000 / f0));
                    f.fundamental_db = decibels(h[0], *std::max_element(h.begin(), h.end()));
                }
            }
        }
        return out;
    }();
    return figures;
}

// After a short press and after a long one, each note dies away within its family's
// time, and never rings on longer after the short one: the release falls from any
// level the note has reached in its own time.
TEST(BundledHeldNotes, ReleasesDieAwayInTheirFamilysTimeFromAnyLevel)
{
    const auto& figures = held_note_figures();
    double worst[3] = {0, 0, 0};
    for (int32_t program = 0; program < 128; ++program) {
        const ReleaseGoal goal = release_goal(program);
        std::printf("program %3d release after short, long press (C3, C4, C5):", program);
        for (const int32_t key : MEASURED_KEYS) {
            const NoteFigures& f = figures.at({program, key});
            std::printf("  %5.2f %5.2f", f.release[0], f.release[1]);
            worst[goal] = std::max({worst[goal], f.release[0], f.release[1]});
        }
        std::printf("\n");
        for (const int32_t key : MEASURED_KEYS) {
            if (goal == FREE_RELEASE)
                break;
            SCOPED_TRACE("program " + std::to_string(program) + ", key " + std::to_string(key));
            const NoteFigures& f = figures.at({program, key});
            EXPECT_LE(std::max(f.release[0], f.release[1]), release_limit(goal)) << "rings on after the key-up";
        }
    }
    std::printf("worst release: pianos, keys, guitars, plucks %.2f s; others %.2f s; pads, bells, effects %.2f s\n",
                worst[0], worst[1], worst[2]);
}

// The short press never rings on longer than the long one, wherever the long one can
// still fall 40 dB before it is lost in the output's last steps (a struck or plucked
// note may have died away on its own by then). Pads release alike; the synth and
// sound effects are left out, since their loudness moves by itself (sweeps, swells,
// claps, a reversed cymbal that always runs its course).
TEST(BundledHeldNotes, AShortPressNeverRingsLongerThanALongOne)
{
    const auto& figures = held_note_figures();
    int32_t compared = 0;
    for (int32_t program = 0; program < 119; ++program) {
        if (program >= 96 && program < 104)
            continue;
        for (const int32_t key : MEASURED_KEYS) {
            const NoteFigures& f = figures.at({program, key});
            if (0.01 * f.key_up_level[1] < SILENT)
                continue;
            ++compared;
            // One window's length of measuring error, and a little more where beating or
            // tremolo moves the level that the fall is measured from.
            EXPECT_LE(f.release[0], f.release[1] * 1.05 + 0.02)
                << "program " << program << ", key " << key << ": rings on longer after a short press";
        }
    }
    EXPECT_GT(compared, 200) << "most held notes still sound at the long press's key-up";
}

// Every pitched program holds its fundamental within 20 dB of its strongest partial.
TEST(BundledHeldNotes, EveryTonalProgramKeepsItsFundamental)
{
    const auto& figures = held_note_figures();
    for (int32_t program = 0; program < 128; ++program) {
        std::printf("program %3d harmonic 1 against the strongest (C3, C4, C5):", program);
        for (const int32_t key : MEASURED_KEYS)
            std::printf(" %7.1f dB", figures.at({program, key}).fundamental_db);
        std::printf("\n");
        for (const int32_t key : MEASURED_KEYS) {
            if (tonal(program)) {
                EXPECT_GE(figures.at({program, key}).fundamental_db, -20) << "program " << program << ", key " << key;
            }
        }
    }
}

// The sample the engine plays a melodic key with: the first whose range reaches it.
const StoredWave* wave_for_key(const std::vector<StoredWave>& waves, int32_t key)
{
    const auto mhz = static_cast<int32_t>(std::lround(key_hz(key) * 1000));
    const StoredWave* chosen = waves.empty() ? nullptr : &waves[0];
    for (const StoredWave& w : waves) {
        if (w.low_freq > mhz)
            break;
        chosen = &w;
        if (w.high_freq > mhz)
            break;
    }
    return chosen;
}

// The chorus voices of a looped tone, as their periods per loop: the second harmonic's
// lines over exactly one loop, where each voice has a bin of its own (side voices may
// leave their fundamental out, every voice has a second harmonic).
std::vector<double> voice_periods(const StoredWave& w)
{
    const auto n = static_cast<size_t>(w.loop_end - w.loop_start);
    const double root = w.root_freq / 1000.0 * static_cast<double>(n) / w.rate;
    const auto from = static_cast<int64_t>(std::floor(2 * root * 0.97)), to = static_cast<int64_t>(std::ceil(2 * root * 1.03));
    std::vector<double> power;
    for (int64_t b = from; b <= to; ++b)
        power.push_back(bin_power(w.data, static_cast<size_t>(w.loop_start), n, b));
    const double strongest = *std::max_element(power.begin(), power.end());
    std::vector<double> periods;
    for (size_t i = 1; i + 1 < power.size(); ++i)
        if (power[i] > 1e-3 * strongest && power[i] >= power[i - 1] && power[i] > power[i + 1])
            periods.push_back(static_cast<double>(from + static_cast<int64_t>(i)) / 2);
    return periods;
}

// Chorused programs play every voice the written set promises, each the recipe's
// detune from the next, at C3, C4 and C5 alike.
TEST(BundledSetFiles, ChorusVoicesKeepTheirDetuneAcrossTheKeyboard)
{
    const std::vector<Program> programs = melodic_programs();
    int32_t chorused = 0;
    for (size_t p = 0; p < programs.size(); ++p) {
        const Program& program = programs[p];
        if (program.kind != TONE || program.tone.voices < 2 || program.tone.interval_count > 0)
            continue;
        ++chorused;
        char number[24];
        std::snprintf(number, sizeof number, "%03zu", p);
        const std::string name = std::string(ORVASTEL_PATCH_DIR "/gm") + number + "_" + program.name + ".pat";
        const std::vector<StoredWave> waves = read_stored_waves(name);
        ASSERT_FALSE(waves.empty()) << name;
        std::printf("program %3zu, %d voices %4.1f cents apart (C3 | C4 | C5):", p, program.tone.voices, program.tone.detune_cents);
        std::vector<std::vector<double>> at_keys;
        for (const int32_t key : MEASURED_KEYS) {
            const StoredWave* w = wave_for_key(waves, key);
            ASSERT_TRUE(w != nullptr && w->loop_end > w->loop_start) << "program " << p << ", key " << key;
            at_keys.push_back(voice_periods(*w));
            for (size_t v = 1; v < at_keys.back().size(); ++v)
                std::printf(" %5.1f", 1200 * std::log2(at_keys.back()[v] / at_keys.back()[v - 1]));
            std::printf(" |");
        }
        std::printf("\n");
        for (size_t k = 0; k < at_keys.size(); ++k) {
            SCOPED_TRACE("program " + std::to_string(p) + ", key " + std::to_string(MEASURED_KEYS[k]));
            const std::vector<double>& periods = at_keys[k];
            EXPECT_EQ(periods.size(), static_cast<size_t>(program.tone.voices)) << "voices heard";
            for (size_t v = 1; v < periods.size(); ++v)
                EXPECT_NEAR(1200 * std::log2(periods[v] / periods[v - 1]), program.tone.detune_cents, 3.0)
                    << "between voices " << v - 1 << " and " << v;
        }
    }
    EXPECT_GT(chorused, 10);
}


// --- Timbre across the keyboard ----------------------------------------------------

constexpr int32_t LOWEST_TIMBRE_KEY = 36, HIGHEST_TIMBRE_KEY = 96;   // C2 .. C7, minor thirds apart

// Spectral centroid in harmonics, past the onset's transient: where the sample
// changes from one key range to the next, brightness must not jump.
double centroid_in_harmonics(const std::vector<double>& x, double rate, double f0)
{
    const std::vector<double> h = harmonic_energies(x, rate, f0, static_cast<int32_t>(20000 / f0));
    double weighted = 0, total = 0;
    for (size_t k = 0; k < h.size(); ++k)
        weighted += static_cast<double>(k + 1) * h[k], total += h[k];
    return total > 0 ? weighted / total : 0.0;
}

TEST(BundledHeldNotes, BrightnessChangesSmoothlyAcrossTheKeyboard)
{
    const std::vector<Program> programs = melodic_programs();
    use_bundled_patch_set();
    TempDir dir;
    // Long enough after each key-up that a pad's release has died before the next note.
    constexpr double HOLD = 0.8, SLOT = 1.7;
    double worst_step = 0;
    for (int32_t first = 0; first < 115; first += PROGRAMS_PER_RENDER) {
        struct Played {
            int32_t program, key;
            double start;
        };
        std::vector<Played> played;
        MidiTrack t;
        SecondsToTicks at;
        double now = 0;
        for (int32_t p = first; p < std::min(first + PROGRAMS_PER_RENDER, 115); ++p) {
            const Program& program = programs[static_cast<size_t>(p)];
            if (program.kind == DRUMLIKE || program.kind == TEXTURE)
                continue;
            t.program(at(now), 0, p);
            for (int32_t key = std::max(LOWEST_TIMBRE_KEY, program.low_note); key <= std::min(HIGHEST_TIMBRE_KEY, program.high_note); key += 3) {
                now += 0.05;
                played.push_back({p, key, now - 0.05});
                t.note_on(at(now), 0, key, 80);
                t.note_off(at(now + HOLD), 0, key);
                now += SLOT;
                t.controller(at(now), 0, 120, 0);
            }
        }
        t.end(at(now + 0.05));
        const std::string name = "timbre_" + std::to_string(first) + ".mid";
        const Rendered r = render_bundled(dir.write(name, midi_file(0, 480, {t})), dir.path().string(), MONO_44100);
        ASSERT_EQ(r.result, CC_END_OF_SONG);
        std::filesystem::remove(dir.path() / (name.substr(0, name.size() - 3) + "wav"));
        for (size_t i = 0; i < played.size();) {
            const int32_t p = played[i].program;
            std::printf("program %3d centroid in harmonics from key %d:", p, played[i].key);
            double previous = 0, program_worst = 0;
            int32_t worst_key = 0;
            for (; i < played.size() && played[i].program == p; ++i) {
                // Held tones once their onset has passed; struck and plucked notes while
                // they ring. A note that has died away by then is not compared.
                const double from = programs[static_cast<size_t>(p)].kind == TONE ? 0.45 : 0.1;
                const std::vector<double> x = channel_slice(r.samples, 1, 0, r.rate, played[i].start + from, played[i].start + from + 0.3);
                double sum = 0;
                for (const double v : x)
                    sum += v * v;
                if (std::sqrt(sum / static_cast<double>(x.size())) < 1e-3) {
                    std::printf("    -");
                    previous = 0;
                    continue;
                }
                const double c = centroid_in_harmonics(x, r.rate, key_hz(played[i].key));
                std::printf(" %.2f", c);
                if (previous > 0) {
                    const double step = std::max(c, previous) / std::min(c, previous) - 1;
                    if (step > program_worst)
                        program_worst = step, worst_key = played[i].key;
                }
                previous = c;
            }
            std::printf("  worst step %.0f %% at key %d\n", 100 * program_worst, worst_key);
            // The synth effects sweep and swell by design; every instrument is held to it.
            if (p >= 96 && p < 104)
                continue;
            worst_step = std::max(worst_step, program_worst);
            EXPECT_LE(program_worst, 0.30) << "program " << p << ": brightness jumps at key " << worst_key;
        }
    }
    std::printf("worst centroid step a minor third apart, the synth effects aside: %.0f %%\n", 100 * worst_step);
}

// --- Drums: the kit's balance and the cymbals' top -------------------------------

struct DrumGoal {
    int32_t key;
    const char* name;
    double low_db, high_db;          // loudness against the snare
    double top_low_db, top_high_db;  // share of the energy above 12 kHz
    double air_low_db, air_high_db;  // energy above 16 kHz against the snare's whole hit
};

// Hats sit 5-9 dB behind the snare and cymbals a little less far; all of them, and the
// shakers, keep a bright top, but none is a sheet of flat noise to the band edge (half
// its energy above 12 kHz or more). What each key leaves above 16 kHz against the snare
// sets the share of whole drum songs up there, which the peer kit's songs put about here.
const DrumGoal DRUM_GOALS[] = {
    {42, "closed hat", -9, -5, -12, -3, -28, -20}, {44, "pedal hat", -9, -4, -12, -3, -25, -17},
    {46, "open hat", -9, -5, -20, -6, -23, -15},   {49, "crash", -8, -3, -25, -8, -39, -30},
    {51, "ride", -11, -6, -25, -8, -28, -20},      {52, "china", -11, -5, -30, -8, -50, -41},
    {55, "splash", -9, -4, -20, -6, -35, -26},     {57, "crash 2", -8, -3, -35, -8, -37, -28},
    {59, "ride 2", -11, -6, -35, -8, -36, -28},    {54, "tambourine", -3, 3, -12, -2, -10, -2},
    {69, "cabasa", -6, 0, -15, -4, -19, -11},      {70, "maracas", -9, -3, -20, -6, -45, -36},
};

// Below this a hit leaves nothing above 16 kHz but the 16-bit output's own rounding:
// dull drums are bounded only from above there.
constexpr double NO_FLOOR = -200;

// The keys around the classic kit, each at the level a drummer gives that instrument
// against the snare, with the top its name says: clicks, sticks and blips of wood and
// pulses keep their top below a hiss's, shakers and bells a bright one, surdos none.
const DrumGoal OUTER_DRUM_GOALS[] = {
    {27, "high Q", -9, -3, -70, -35, NO_FLOOR, -50},       {28, "slap", -7, -2, -45, -20, NO_FLOOR, -42},
    {29, "scratch push", -7, -1, -65, -38, NO_FLOOR, -50}, {30, "scratch pull", -7, -1, -65, -38, NO_FLOOR, -50},
    {31, "sticks", -9, -4, -55, -30, NO_FLOOR, -50},       {32, "square click", -12, -6, -60, -30, NO_FLOOR, -45},
    {33, "metronome click", -12, -6, -55, -28, NO_FLOOR, -45}, {34, "metronome bell", -10, -4, -70, -40, NO_FLOOR, -50},
    {82, "shaker", -9, -3, -20, -6, -45, -30},             {83, "jingle bell", -9, -3, -16, -4, -38, -24},
    {84, "bell tree", -9, -3, -30, -12, -50, -32},         {85, "castanets", -7, -2, -50, -28, NO_FLOOR, -42},
    {86, "mute surdo", -2, 4, -75, -45, NO_FLOOR, -48},    {87, "open surdo", -2, 4, -75, -45, NO_FLOOR, -48},
};

// The loudest 50 ms of one drum hit, as RMS of the mono render.
double loudest_window(const Rendered& r, double from, double to)
{
    double loudest = 0;
    for (double t = from; t + 0.05 <= to; t += 0.0125)
        loudest = std::max(loudest, level_of(r, 0, t, t + 0.05).rms);
    return loudest;
}

// The snare, then the keys under test, one hit each at velocity 100, with the
// figures the kit's goals are stated in.
class DrumKit : public BundledSound {
protected:
    static constexpr double SLOT = 2.0;
    void render_hits(const std::string& name, const std::vector<int32_t>& keys)
    {
        std::vector<Note> notes = {{-1, 38, 0.3}};
        for (const int32_t key : keys)
            notes.push_back({-1, key, 0.3});
        r_ = render(name, notes_song(notes, SLOT));
        snare_ = loudest_window(r_, 0, 0.95 * SLOT);
        const BandEnergy e = band_energy(hit(0), r_.rate, 12000);
        snare_energy_ = e.above + e.below;
    }
    std::vector<double> hit(size_t i) const
    {
        return channel_slice(r_.samples, 1, 0, r_.rate, static_cast<double>(i) * SLOT, (static_cast<double>(i) + 0.95) * SLOT);
    }
    double level_against_snare(size_t i) const
    {
        const double start = static_cast<double>(i) * SLOT;
        return 20 * std::log10(loudest_window(r_, start, start + 0.95 * SLOT) / snare_);
    }
    // Hit i's energy above `hz`, against its own whole energy.
    double share_above(size_t i, double hz) const
    {
        const BandEnergy e = band_energy(hit(i), r_.rate, hz);
        return decibels(e.above, e.above + e.below);
    }
    void expect_goals(const DrumGoal* goals, size_t count)
    {
        std::vector<int32_t> keys;
        for (size_t i = 0; i < count; ++i)
            keys.push_back(goals[i].key);
        render_hits("drum_levels_" + std::to_string(goals[0].key) + ".mid", keys);
        ASSERT_GT(snare_, 0.01);
        std::printf("snare: above 12 kHz %6.1f dB\n", share_above(0, 12000));
        for (size_t i = 0; i < count; ++i) {
            const DrumGoal& g = goals[i];
            const double level = level_against_snare(i + 1);
            const double top = share_above(i + 1, 12000);
            const double air = decibels(band_energy(hit(i + 1), r_.rate, 16000).above, snare_energy_);
            std::printf("%-15s (key %d): %6.1f dB against the snare, above 12 kHz %6.1f dB, above 16 kHz %6.1f dB of the snare\n",
                        g.name, g.key, level, top, air);
            EXPECT_GE(level, g.low_db) << g.name;
            EXPECT_LE(level, g.high_db) << g.name;
            EXPECT_GE(top, g.top_low_db) << g.name << ": dull";
            EXPECT_LE(top, g.top_high_db) << g.name << ": flat noise up to the band edge";
            EXPECT_GE(air, g.air_low_db) << g.name << ": too little above 16 kHz";
            EXPECT_LE(air, g.air_high_db) << g.name << ": too much above 16 kHz";
        }
    }
    Rendered r_;
    double snare_ = 0, snare_energy_ = 0;
};

TEST_F(DrumKit, HatsAndCymbalsSitBehindTheSnareWithABandLimitedTop) { expect_goals(DRUM_GOALS, std::size(DRUM_GOALS)); }

TEST_F(DrumKit, KeysAroundTheClassicKitSitAtADrummersLevels) { expect_goals(OUTER_DRUM_GOALS, std::size(OUTER_DRUM_GOALS)); }

// Both snares keep their crack up to 10 kHz and beyond, but little of the wires' hiss
// reaches above 16 kHz, where it would carry the share of whole songs up there; the
// electric one stays the brighter, and the two sit together.
TEST_F(DrumKit, SnaresKeepTheirCrackWithoutAHissAbove16kHz)
{
    render_hits("snares.mid", {40});
    ASSERT_GT(snare_, 0.01);
    for (size_t i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "acoustic" : "electric";
        SCOPED_TRACE(name);
        const double crack = share_above(i, 10000), hiss = share_above(i, 16000);
        std::printf("%s snare: above 10 kHz %6.1f dB, above 12 kHz %6.1f dB, above 16 kHz %6.1f dB\n", name, crack,
                    share_above(i, 12000), hiss);
        EXPECT_GE(crack, -17) << "lost its crack";
        EXPECT_LE(hiss, -40) << "hisses above 16 kHz";
    }
    EXPECT_GT(share_above(1, 10000), share_above(0, 10000));
    EXPECT_NEAR(level_against_snare(1), 0, 3);
}

}  // namespace
