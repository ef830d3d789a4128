// Every program and every drum key of the bundled set, played alone: each sounds,
// none clips at the default volume, and each has its family's envelope shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/profile_store.h"
#include "records/control_interface.h"
#include "records/instrument.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/bundled_render.h"

namespace {

constexpr double HOLD = 1.0;                // seconds each note is held
constexpr double SLOT = 2.0;                // seconds from one note to the next

enum Shape : int32_t { ANY = 0, DECAYS = 1, SUSTAINS = 2, SWELLS = 3 };

// The General MIDI families, by program number.
Shape family_shape(int32_t program)
{
    if (program < 16)
        return DECAYS;                        // pianos, chromatic percussion
    if (program < 24)
        return SUSTAINS;                      // organs
    if (program == 29 || program == 30)
        return SUSTAINS;                      // overdriven and distorted guitars
    if (program < 40)
        return DECAYS;                        // guitars, basses
    if (program < 45)
        return SWELLS;                        // bowed strings
    if (program < 48)
        return DECAYS;                        // pizzicato, harp, timpani
    if (program < 55)
        return SWELLS;                        // ensembles, choirs
    if (program == 55)
        return DECAYS;                        // orchestra hit
    if (program < 88)
        return SUSTAINS;                      // brass, reeds, pipes, leads
    if (program < 96)
        return SWELLS;                        // pads
    if (program < 104)
        return ANY;                           // synth effects
    if (program < 109)
        return DECAYS;                        // sitar, banjo, shamisen, koto, kalimba
    if (program < 112)
        return SUSTAINS;                      // bagpipe, fiddle, shanai
    if (program < 119)
        return DECAYS;                        // percussive
    if (program == 119)
        return SWELLS;                        // reverse cymbal
    return ANY;                               // sound effects
}

// A note a player of the family would use; basses sit low, piccolo-like ones high.
int32_t test_key(int32_t program)
{
    if (program >= 32 && program < 40)
        return 40;
    if (program == 43 || program == 58 || program == 70)
        return 43;
    if (program == 47)
        return 45;
    return 60;
}

struct Slot {
    int32_t id;     // program, or drum key
    double start;   // seconds into the WAV file, which starts with the first note
};

std::string one_note_each(bool drums, std::vector<Slot>& slots)
{
    MidiTrack t;
    SecondsToTicks at;
    const int32_t channel = drums ? 9 : 0;
    const int32_t first = drums ? 27 : 0, last = drums ? 87 : 127;
    for (int32_t id = first; id <= last; ++id) {
        const double start = 0.5 + (id - first) * SLOT;
        slots.push_back({id, start - 0.5});
        const int32_t key = drums ? id : test_key(id);
        if (!drums)
            t.program(at(start - 0.2), channel, id);
        t.note_on(at(start), channel, key, 100);
        t.note_off(at(start + HOLD), channel, key);
    }
    t.end(at(0.5 + (last - first + 1) * SLOT));
    return midi_file(0, 480, {t});
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each level within [median / below, median × above] of the reference levels: no patch
// drowns the others or gets lost among them.
void expect_balanced(const std::vector<Slot>& slots, const std::vector<double>& levels, const std::vector<double>& reference,
                     double below, double above)
{
    const double m = median(reference);
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_GT(levels[i], m / below) << slots[i].id << " is faint beside the others";
        EXPECT_LT(levels[i], m * above) << slots[i].id << " is loud beside the others";
    }
}

class BundledSet : public testing::Test {
protected:
    void SetUp() override { use_bundled_patch_set(); }
    TempDir dir_;
};

// The song at 22050 Hz mono: enough for the shapes, and quick under sanitizers.
const RenderSettings QUICK = {.rate = 22050, .stereo = false, .polyphony = 32, .envelope_rate = 1225, .volume = 70};

TEST_F(BundledSet, EveryProgramSoundsUnclippedWithItsFamilysEnvelope)
{
    std::vector<Slot> slots;
    const std::string song = dir_.write("programs.mid", one_note_each(false, slots));
    const Rendered r = render_bundled(song, dir_.path().string(), QUICK);
    ASSERT_EQ(r.result, CC_END_OF_SONG);
    ASSERT_EQ(r.rate, 22050);
    std::vector<double> levels;
    for (const Slot& s : slots) {
        SCOPED_TRACE("program " + std::to_string(s.id));
        const Level whole = level_of(r, s.start, s.start + SLOT);
        const Level onset = level_of(r, s.start, s.start + 0.08);
        const Level early = level_of(r, s.start + 0.02, s.start + 0.2);
        const Level late = level_of(r, s.start + 0.7, s.start + 0.95);
        const Level held = level_of(r, s.start, s.start + HOLD);
        levels.push_back(held.rms);
        EXPECT_GT(whole.peak, 0.01) << "silent";
        EXPECT_LT(whole.peak, 0.999) << "clips";
        switch (family_shape(s.id)) {
        case DECAYS: EXPECT_LT(late.rms, 0.7 * early.rms) << "does not decay"; break;
        case SUSTAINS:
            EXPECT_GT(late.rms, 0.6 * early.rms) << "does not sustain";
            EXPECT_GT(early.rms, 0.4 * late.rms) << "attack too slow";
            break;
        case SWELLS: EXPECT_LT(onset.rms, 0.5 * late.rms) << "does not swell"; break;
        case ANY: break;
        }
    }
    expect_balanced(slots, levels, levels, 5.0, 2.5);
}

TEST_F(BundledSet, EveryDrumKeySoundsUnclippedAndDiesAway)
{
    std::vector<Slot> slots;
    const std::string song = dir_.write("drums.mid", one_note_each(true, slots));
    const Rendered r = render_bundled(song, dir_.path().string(), QUICK);
    ASSERT_EQ(r.result, CC_END_OF_SONG);
    std::vector<double> levels, classic_kit;
    for (const Slot& s : slots) {
        SCOPED_TRACE("drum key " + std::to_string(s.id));
        const Level hit = level_of(r, s.start, s.start + 0.1);
        const Level tail = level_of(r, s.start + SLOT - 0.3, s.start + SLOT);
        const Level whole = level_of(r, s.start, s.start + SLOT);
        levels.push_back(hit.rms);
        if (s.id >= 35 && s.id <= 81)
            classic_kit.push_back(hit.rms);
        EXPECT_GT(whole.peak, 0.01) << "silent";
        EXPECT_LT(whole.peak, 0.999) << "clips";
        EXPECT_LT(tail.rms, 0.1 * hit.rms) << "rings into the next key";
    }
    // The keys around the classic kit are mostly clicks and shakers, quieter than a kit's
    // drums: every key is held to the classic kit's middle, as it stood without them.
    expect_balanced(slots, levels, classic_kit, 6.0, 3.0);
}

// The header fields of each sample of a shipped patch file, read straight from its bytes.
struct StoredSample {
    uint8_t modes, tremolo_depth, vibrato_depth;
};

std::vector<StoredSample> stored_samples(const std::string& path)
{
    const std::string b = read_file(path);
    std::vector<StoredSample> out;
    size_t at = 239;
    const size_t count = b.size() > 198 ? static_cast<uint8_t>(b[198]) : 0;
    for (size_t i = 0; i < count && at + 96 <= b.size(); ++i) {
        uint32_t length = 0;
        for (size_t k = 0; k < 4; ++k)
            length |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + 8 + k])) << (8 * k);
        out.push_back({static_cast<uint8_t>(b[at + 55]), static_cast<uint8_t>(b[at + 51]), static_cast<uint8_t>(b[at + 54])});
        at += 96 + length;
    }
    EXPECT_EQ(out.size(), count) << path << " is cut short";
    EXPECT_EQ(at, b.size()) << path << " has bytes after its last sample";
    return out;
}

// The settings file beside the programs plays in the format it writes WAV files in.
TEST(BundledSettings, PlayingAndWavFilesShareTheBundledFormat)
{
    const char* ini = ORVASTEL_BUNDLED_INI;
    for (const char* key : {"PlayRate", "Stereo", "16Bit", "EnvelopeRate", "Polyphony"}) {
        SCOPED_TRACE(key);
        const int32_t playing = read_profile_int(ini, "winaudio", key, -1);
        EXPECT_NE(playing, -1) << "the key is written";
        EXPECT_EQ(playing, read_profile_int(ini, "waveout", key, -2));
    }
    EXPECT_EQ(read_profile_int(ini, "winaudio", "PlayRate", 0), 44100);
    EXPECT_EQ(read_profile_int(ini, "winaudio", "EnvelopeRate", 0), 1225);
    EXPECT_EQ(read_profile_int(ini, "winaudio", "Polyphony", 0), 64);
}

// Between them the shipped patches use every form the loader reads, and the
// configuration gives every program and drum key a patch.
TEST(BundledSetFiles, CoverEveryProgramAndKeyAndEveryLoaderFeature)
{
    std::ifstream config(ORVASTEL_PATCH_DIR "/orvastel.cfg");
    ASSERT_TRUE(config) << "the build writes the configuration";
    std::map<int32_t, std::string> programs, drums;
    std::map<int32_t, std::string>* table = nullptr;
    bool fixed_note = false, pan = false;
    for (std::string line; std::getline(config, line);) {
        std::istringstream words(line);
        std::string first, name;
        if (!(words >> first) || first[0] == '#')
            continue;
        if (first == "bank" || first == "drumset") {
            table = first == "bank" ? &programs : &drums;
            continue;
        }
        ASSERT_NE(table, nullptr) << line;
        words >> name;
        (*table)[std::stoi(first)] = name;
        for (std::string option; words >> option;) {
            fixed_note |= option.rfind("note=", 0) == 0;
            pan |= option.rfind("pan=", 0) == 0;
        }
    }
    EXPECT_EQ(programs.size(), 128u);
    EXPECT_EQ(programs.begin()->first, 0);
    EXPECT_EQ(programs.rbegin()->first, 127);
    EXPECT_EQ(drums.size(), 61u);
    EXPECT_EQ(drums.begin()->first, 27);
    EXPECT_EQ(drums.rbegin()->first, 87);
    EXPECT_TRUE(fixed_note);
    EXPECT_TRUE(pan);

    std::map<std::string, int32_t> seen;
    int32_t multi_sample = 0;
    auto note = [&](const std::string& name, bool drum) {
        const std::vector<StoredSample> samples = stored_samples(std::string(ORVASTEL_PATCH_DIR "/") + name + ".pat");
        ASSERT_FALSE(samples.empty()) << name;
        if (drum) {
            EXPECT_EQ(samples.size(), 1u) << name << ": a drum plays only its first sample";
        }
        multi_sample += samples.size() > 1;
        for (const StoredSample& s : samples) {
            const bool sixteen = (s.modes & MODE_16BIT) != 0, unsigned_data = (s.modes & MODE_UNSIGNED) != 0;
            seen[std::string(sixteen ? "16" : "8") + (unsigned_data ? "-bit unsigned" : "-bit signed")]++;
            if (s.modes & MODE_REVERSE)
                seen["reversed"]++;
            if ((s.modes & MODE_LOOPING) && !(s.modes & MODE_PINGPONG))
                seen["forward loop"]++;
            if ((s.modes & MODE_LOOPING) && (s.modes & MODE_PINGPONG))
                seen["bidirectional loop"]++;
            if (!(s.modes & MODE_LOOPING) && !(s.modes & MODE_REVERSE))
                seen["no loop"]++;
            if ((s.modes & MODE_ENVELOPE) && (s.modes & MODE_SUSTAIN))
                seen["envelope with sustain"]++;
            if ((s.modes & MODE_ENVELOPE) && !(s.modes & MODE_SUSTAIN))
                seen["envelope without sustain"]++;
            if (!(s.modes & MODE_ENVELOPE))
                seen["no envelope"]++;
            if (s.tremolo_depth != 0)
                seen["tremolo"]++;
            if (s.vibrato_depth != 0)
                seen["vibrato"]++;
        }
    };
    for (const auto& [program, name] : programs)
        note(name, false);
    for (const auto& [key, name] : drums)
        note(name, true);
    for (const char* feature : {"8-bit signed", "8-bit unsigned", "16-bit signed", "16-bit unsigned", "reversed",
                                "forward loop", "bidirectional loop", "no loop", "envelope with sustain",
                                "envelope without sustain", "no envelope", "tremolo", "vibrato"})
        EXPECT_GT(seen[feature], 0) << feature;
    EXPECT_GT(multi_sample, 64) << "most melodic programs change sample across the keyboard";
}

}  // namespace
