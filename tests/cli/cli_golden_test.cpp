// Golden renders: fixed songs, patches, settings and seed give WAV files whose SHA-256
// is recorded here. A change of output fails until the value is updated on purpose.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/click_track.h"
#include "tests/support/midi_writer.h"

namespace {

struct GoldenCase {
    const char* name;
    std::vector<std::string> args;
    int32_t channels, rate, bits;
    const char* sha256;
};

// A song of 8 beats on every instrument of the test patch set, with a pitch bend,
// a pan sweep and a sustain pedal.
std::string song_bytes()
{
    MidiTrack lead, bass, drums;
    lead.tempo(0, 400000).program(0, 0, 0).controller(0, 0, 10, 30);
    for (int i = 0; i < 8; ++i)
        lead.note_on(0, 0, 60 + (i * 5) % 12, 100).note_off(240, 0, 60 + (i * 5) % 12);
    lead.pitch_bend(0, 0, 10000).note_on(0, 0, 72, 110).controller(120, 0, 64, 127)
        .note_off(120, 0, 72).controller(480, 0, 64, 0).end();
    bass.program(0, 1, 1).controller(0, 1, 10, 100).note_on(0, 1, 36, 90).note_off(960, 1, 36)
        .program(0, 2, 2).note_on(0, 2, 43, 110).note_off(480, 2, 43).note_on(0, 2, 48, 110).note_off(480, 2, 48).end();
    for (int i = 0; i < 8; ++i)
        drums.note_on(0, 9, i % 2 == 0 ? 36 : 38, 120).note_off(240, 9, i % 2 == 0 ? 36 : 38);
    drums.end();
    return midi_file(1, 480, {lead, bass, drums});
}

using GoldenRender = RenderCli;

TEST_F(GoldenRender, FixedSongsRenderToTheirRecordedBytes)
{
    const GoldenCase cases[] = {
        {"plain", {"-r", "22050"}, 2, 22050, 16, "416822de0e13896c45bdb4dbab4d88f3f46dafb009ed7cd44df23bb0f61a1712"},
        {"mono8", {"-r", "11025", "--mono", "--8bit", "--reverb", "--seed", "7"}, 1, 11025, 8,
         "7e8b6b424c56b9fa6f5ac5e99c9257ecf88f39bb2dd0086a2b591feecac7d556"},
        {"full", {"-r", "44100", "--voices", "4", "--envelope-rate", "2205", "--volume", "120", "--seed", "5",
                  "--reverb", "--reverb-time", "150", "--reverb-volume", "60", "--fast-attack", "--sustain"},
         2, 44100, 16, "774f4a271c164e03984a39ab9866fd8c56f459c006194d09998115622c061102"},
    };
    dir_.write("golden.mid", song_bytes());
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path(c.name);
        std::filesystem::create_directory(out);
        std::vector<std::string> args = {"-q", "-o", out, "--manifest", out + "/m.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("golden.mid");
        const RenderRun result = run(args);
        ASSERT_EQ(result.status, 0) << result.output;

        const std::string wav_path = out + "/golden.wav";
        const WavHeader wav = read_wav(wav_path);
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.channels, c.channels);
        EXPECT_EQ(wav.rate, c.rate);
        EXPECT_EQ(wav.bits, c.bits);
        EXPECT_FALSE(all_silent(wav));

        // The song is the end marker's time plus whole quarter-second tail passes, padded
        // to 2352 bytes.
        std::ifstream manifest(out + "/m.jsonl");
        std::string line;
        std::getline(manifest, line);
        const nlohmann::json entry = nlohmann::json::parse(line);
        const int64_t frames = entry["frames"];
        const int64_t song = std::llround(entry["song_seconds"].get<double>() * c.rate);
        const int64_t tail = frames - song;
        EXPECT_EQ(tail % (c.rate / 4), 0) << tail;
        EXPECT_GE(tail / (c.rate / 4), 1);
        EXPECT_LE(tail / (c.rate / 4), 20);
        // The lead ends last, at 2640 ticks of 0.4 s / 480.
        EXPECT_NEAR(entry["song_seconds"].get<double>(), 2640 * 0.4 / 480, 0.01);
        const int64_t bytes = frames * wav.block_align;
        EXPECT_EQ(wav.data_bytes, (bytes + 2351) / 2352 * 2352);

        EXPECT_EQ(sha256_of_file(wav_path), c.sha256);
    }
}

// Where each click starts sounding: the first sample that is not silence in a window
// around its due time (the kick of the test set dies out long before the next beat).
std::vector<int64_t> click_onsets(const WavHeader& wav, int32_t clicks)
{
    std::vector<int64_t> onsets;
    const int64_t frames = static_cast<int64_t>(wav.data.size()) / 2;
    for (int32_t k = 0; k < clicks; ++k) {
        const int64_t due = int64_t{k} * wav.rate / 2;
        int64_t at = std::max<int64_t>(due - wav.rate / 8, 0);
        const int64_t end = std::min<int64_t>(due + wav.rate / 8, frames);
        while (at < end && wav.data[2 * at] == 0 && wav.data[2 * at + 1] == 0)
            ++at;
        onsets.push_back(at < end ? at : -1);
    }
    return onsets;
}

// Ten minutes of clicks, plain and with 8 pitch bends a beat, mono at both rates.
// With --exact-timing each click sounds at k / 2 seconds to the sample (after the same
// onset as the first); without it the render keeps its bytes of before, each click
// earlier by the samples the interval-by-interval truncation loses a beat (1 plain;
// with the bends 3 at 44100 Hz and 2 at 22050 Hz, 21.7 ms at 119.5 s).
TEST_F(GoldenRender, AClickTrackKeepsItsTimeWithExactTimingAndItsBytesWithout)
{
    dir_.write("click.cfg", "drumset 0\n76 kick\n");
    struct ClickRender {
        int32_t rate, bends, loss_per_beat;
        const char* plain_pcm_sha256;
    };
    const ClickRender cases[] = {
        {44100, 0, 1, "82f5b8220b2b4a9a4a9caf6c668de485416ee72efc4509f1439c6f56398caea6"},
        {22050, 0, 1, "c8c7637c25ec964a9678235ec24aaf8ded7d6f24d67a274158f26168df51c35f"},
        {44100, 8, 3, "28c29a6cda8014522586b5998c9aeb5aacb323d010c67e9996244c8bb63217c4"},
        {22050, 8, 2, "d131cc03ab94e891a785bedaa107c184704926f351a478bb3132bd177cea8b37"},
    };
    for (const ClickRender& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bends) + " bends");
        dir_.write("click.mid", click_track(1200, c.bends));
        std::vector<int64_t> onsets[2];
        for (const bool exact : {false, true}) {
            const std::string out = path(std::to_string(c.rate) + (exact ? "-exact" : "-plain"));
            std::vector<std::string> args = {"-q", "--mono", "-r", std::to_string(c.rate), "-c", path("click.cfg"),
                                             "-o", out, "--manifest", out + "/m.jsonl", "click.mid"};
            if (exact)
                args.push_back("--exact-timing");
            const RenderRun result = run(args);
            ASSERT_EQ(result.status, 0) << result.output;
            const std::vector<nlohmann::json> manifest = read_manifest(out + "/m.jsonl");
            ASSERT_EQ(manifest.size(), 1u);
            EXPECT_EQ(manifest[0]["exact_timing"], exact);
            if (!exact) {
                EXPECT_EQ(manifest[0]["pcm_sha256"], c.plain_pcm_sha256);
            }
            const WavHeader wav = read_wav(out + "/click.wav");
            ASSERT_TRUE(wav.valid);
            onsets[exact] = click_onsets(wav, 1200);
            std::filesystem::remove_all(out);   // 50 MB each
        }
        ASSERT_NE(onsets[1][0], -1);
        EXPECT_EQ(onsets[0][0], onsets[1][0]);
        for (int32_t k = 0; k < 1200; ++k) {
            const int64_t due = onsets[1][0] + int64_t{k} * c.rate / 2;
            EXPECT_LE(std::abs(onsets[1][k] - due), 1) << k;
            EXPECT_EQ(onsets[0][k], due - int64_t{k} * c.loss_per_beat) << k;
        }
    }
}

}  // namespace
