// Golden renders: fixed songs, patches, settings and seed give WAV files whose SHA-256
// is recorded here. A change of output fails until the value is updated on purpose.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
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

}  // namespace
