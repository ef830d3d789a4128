// Golden renders with the bundled patch set: fixed songs and settings, random state 0,
// each WAV file compared by SHA-256 with its recorded value. A change of output fails
// here until the value is updated on purpose; each render also checks properties the
// value alone cannot (format, length, sound, no clipping at the default volume).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "records/control_interface.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/bundled_render.h"

namespace {

// Organ and strings under the sustain pedal, a bend on the lead, a pan sweep.
std::string pedal_and_bend_song()
{
    MidiTrack t;
    t.program(0, 0, 19).program(0, 1, 48).program(0, 2, 56).controller(0, 0, 10, 20).controller(0, 1, 10, 108);
    t.controller(0, 0, 64, 127);
    const int chords[3][3] = {{48, 52, 55}, {53, 57, 60}, {55, 59, 62}};
    uint32_t delta = 0;
    for (const auto& chord : chords) {
        for (const int key : chord)
            t.note_on(delta, 0, key, 90).note_on(0, 1, key + 12, 80), delta = 0;
        for (const int key : chord)
            t.note_off(key == chord[0] ? 480 : 0, 0, key).note_off(0, 1, key + 12);
        delta = 480;
    }
    t.controller(0, 0, 64, 0);
    t.note_on(0, 2, 72, 100);
    for (int s = 0; s <= 16; ++s)
        t.pitch_bend(30, 2, 8192 + s * 256).controller(0, 1, 10, 108 - s * 5);
    t.note_off(480, 2, 72).end(960);
    return midi_file(0, 480, {t});
}

// Every drum key once, in eighths.
std::string drum_roll_song()
{
    MidiTrack t;
    for (int key = 27; key <= 87; ++key)
        t.note_on(key == 27 ? 0 : 120, 9, key, 70 + key % 50).note_off(120, 9, key);
    t.end(1920);
    return midi_file(0, 480, {t});
}

// Sixteen channels of fast chords: more notes than voices, so stealing decides.
std::string dense_song()
{
    std::vector<MidiTrack> tracks(16);
    for (int ch = 0; ch < 16; ++ch) {
        MidiTrack& t = tracks[static_cast<size_t>(ch)];
        if (ch != 9)
            t.program(0, ch, (ch * 37) % 128).controller(0, ch, 7, 70);
        for (int beat = 0; beat < 16; ++beat) {
            const int key = ch == 9 ? 35 + (beat * 5 + ch) % 47 : 48 + (beat * 7 + ch * 3) % 24;
            t.note_on(beat == 0 ? 0 : 60, ch, key, 80).note_on(0, ch, key + 4, 70);
            t.note_off(180, ch, key).note_off(0, ch, key + 4);
        }
        t.end(480);
    }
    return midi_file(1, 480, tracks);
}

struct GoldenCase {
    const char* name;
    std::function<std::string()> song;   // empty: the demo song
    RenderSettings settings;
    const char* sha256;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenRender : public testing::TestWithParam<GoldenCase> {
protected:
    void SetUp() override { use_bundled_patch_set(); }
    TempDir dir_;
};

TEST_P(GoldenRender, RendersToItsRecordedBytes)
{
    const GoldenCase& c = GetParam();
    const std::string song = c.song ? dir_.write(std::string(c.name) + ".mid", c.song()) : std::string(ORVASTEL_DEMO_SONG);
    const Rendered r = render_bundled(song, dir_.path().string(), c.settings);
    ASSERT_EQ(r.result, CC_END_OF_SONG);

    const int32_t channels = c.settings.stereo ? 2 : 1;
    ASSERT_EQ(r.channels, channels);
    ASSERT_EQ(r.rate, c.settings.rate);
    ASSERT_EQ(r.bits, 16);
    // The song, then at most 20 quarter-second passes of ringing, padded to 2352 bytes.
    const int64_t frames = static_cast<int64_t>(r.samples.size()) / channels;
    EXPECT_GE(frames, r.song_length);
    EXPECT_LE(frames, r.song_length + 5 * c.settings.rate + 2352);
    EXPECT_EQ((r.file.size() - 44) % 2352, 0u);
    EXPECT_GT(level_of(r, 0, r.song_length / static_cast<double>(r.rate)).rms, 0.01) << "nearly silent";
    EXPECT_EQ(clipped_samples(r), 0);

    EXPECT_EQ(sha256_hex(r.file), c.sha256) << "the output changed; if on purpose, update the value";
}

const GoldenCase golden_cases[] = {
    {"demo", nullptr, {}, "34416d3fbcb28a834d7a53b9d13c95f04de6bf5571c9bea5cd3ee9677ab87056"},
    {"pedal_and_bend", pedal_and_bend_song, {.rate = 22050, .stereo = false, .polyphony = 32, .envelope_rate = 1225, .volume = 70}, "4e91dfd1f9d6c4590306720c007d073bd9682475abc2000494973e7f9c84693e"},
    {"drum_roll", drum_roll_song, {.rate = 32000, .stereo = true, .polyphony = 32, .envelope_rate = 1000, .volume = 70}, "fadea565064536c11137a28e983b8b027289d4ef2a21fb85e0230e5ae4c45f92"},
    {"dense", dense_song, {.rate = 44100, .stereo = true, .polyphony = 24, .envelope_rate = 1225, .volume = 70}, "9c69dc700906feccdc9554adbc94e0ef66453325c0906ac977bd1fcddbe46096"},
};
INSTANTIATE_TEST_SUITE_P(Songs, GoldenRender, testing::ValuesIn(golden_cases),
                         [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace
