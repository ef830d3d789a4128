// Batches: failures that leave no WAV file, parallel renders, the warnings, the
// manifest, shards and skipping, and the files a batch refuses to render.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;

std::vector<std::string> part_files(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().extension() == ".part")
            found.push_back(entry.path().string());
    return found;
}

using RenderBatch = RenderCli;

TEST_F(RenderBatch, RefusedInputsSayWhyAndLeaveNoWavFile)
{
    write_song("good.mid");
    dir_.write("junk.mid", "this is no MIDI file");
    dir_.write("junk.wav", "an earlier render");
    // A download cut short inside the second of three tracks.
    MidiTrack t;
    t.note_on(0, 0, 60, 100).note_off(480, 0, 60).end();
    const std::string whole = midi_file(1, 480, {t, t, t});
    dir_.write("cut.mid", whole.substr(0, 14 + 8 + t.bytes().size() + 8 + 3));
    // Too long to count: in ticks (the reader finds it), and in samples (the builder does).
    MidiTrack ticks, samples;
    ticks.note_on(0, 0, 60, 100);
    for (int i = 0; i < 9; ++i)
        ticks.note_off(0x0FFFFFFF, 0, 60);
    samples.note_on(0, 0, 60, 100).note_off(0x0FFFFFFF, 0, 60);
    dir_.write("ticks.mid", midi_file(0, 480, {ticks.end()}));
    dir_.write("samples.mid", midi_file(0, 480, {samples.end()}));
    const RenderRun result = run({"-j", "2", "--manifest", "m.jsonl", "missing.mid", "junk.mid", "cut.mid", "ticks.mid",
                                  "samples.mid", "good.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    const struct {
        const char* input;
        const char* line;     // one line says why
        const char* result;   // the manifest's word for it
    } cases[] = {
        {"missing.mid", "missing.mid: not found\n", "not found"},
        {"junk.mid", "junk.mid: not a MIDI file\n", "not a MIDI file"},
        {"cut.mid", "cut.mid: damaged MIDI file: track 2 of 3 ends early\n", "damaged MIDI file"},
        {"ticks.mid", "ticks.mid: MIDI file too long\n", "MIDI file too long"},
        {"samples.mid", "samples.mid: MIDI file too long\n", "MIDI file too long"},
    };
    std::map<std::string, std::string> results;
    for (const json& line : read_manifest(path("m.jsonl")))
        results[line["input"]] = line["result"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_TRUE(has(result.output, c.line)) << result.output;
        // Said once, not again in other words.
        EXPECT_EQ(result.output.find(c.input), result.output.rfind(c.input)) << result.output;
        EXPECT_EQ(results[c.input], c.result);
    }
    EXPECT_FALSE(fs::exists(path("missing.wav")));
    EXPECT_FALSE(fs::exists(path("cut.wav")));
    EXPECT_EQ(read_file(path("junk.wav")), "an earlier render");
    const WavHeader good = read_wav(path("good.wav"));
    EXPECT_TRUE(good.valid);
    EXPECT_FALSE(all_silent(good));
    EXPECT_TRUE(part_files(dir_.path().string()).empty());
}

// A missing output directory is created; one that cannot be is one line for the file.
TEST_F(RenderBatch, AnOutputThatCannotBeCreatedFailsInOneLine)
{
    write_song("good.mid");
    ASSERT_EQ(run({"-q", "-o", path("new/deeper"), "good.mid"}).status, 0);
    EXPECT_TRUE(read_wav(path("new/deeper/good.wav")).valid);
    dir_.write("plain-file", "");
    const RenderRun result = run({"-o", path("plain-file/sub"), "good.mid"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has(result.output, "good.mid: " + path("plain-file/sub") + ": Not a directory\n")) << result.output;
    EXPECT_EQ(result.output.find("good.mid"), result.output.rfind("good.mid")) << result.output;
}

TEST_F(RenderBatch, ParallelRendersGiveTheSequentialBytes)
{
    Args songs;
    for (int i = 0; i < 6; ++i)
        songs.push_back(fs::path(write_song("s" + std::to_string(i) + ".mid", i * 2 - 5)).filename());
    for (const char* seed : {"0", "99"}) {
        SCOPED_TRACE(seed);
        for (const char* jobs : {"1", "4"}) {
            const std::string out = path(std::string("out-") + seed + "-" + jobs);
            fs::create_directory(out);
            Args args = {"-q", "--seed", seed, "-j", jobs, "-o", out};
            args.insert(args.end(), songs.begin(), songs.end());
            ASSERT_EQ(run(args).status, 0);
        }
        for (int i = 0; i < 6; ++i) {
            const std::string name = "/s" + std::to_string(i) + ".wav";
            EXPECT_EQ(read_file(path(std::string("out-") + seed + "-1") + name),
                      read_file(path(std::string("out-") + seed + "-4") + name)) << name;
        }
    }
    // The seed draws each note's vibrato phase, so it shows in the sound.
    EXPECT_NE(read_file(path("out-0-1/s0.wav")), read_file(path("out-99-1/s0.wav")));
    // The same file alone renders as it did in the batch.
    fs::create_directory(path("alone"));
    ASSERT_EQ(run({"-q", "-o", path("alone"), "s3.mid"}).status, 0);
    EXPECT_EQ(read_file(path("alone/s3.wav")), read_file(path("out-0-4/s3.wav")));
}

TEST_F(RenderBatch, MissingInstrumentsAreNamedWithWhatPlayedInstead)
{
    dir_.write("gaps.cfg", read_file(config_) + "bank 0\n4 no-such-patch\nbank 8\n3 piano\n");
    // Bank 8 program 1 falls back to bank 0's pad; bank 8 program 5 to nothing; program
    // 4 names a patch that is not there; drum key 40 has no patch.
    MidiTrack track;
    track.controller(0, 0, 0, 8).program(0, 0, 1).note_on(0, 0, 60, 100).note_off(240, 0, 60)
        .program(0, 0, 5).note_on(0, 0, 62, 100).note_off(240, 0, 62)
        .controller(0, 1, 0, 0).program(0, 1, 4).note_on(0, 1, 64, 100).note_off(240, 1, 64)
        .note_on(0, 9, 40, 100).note_off(240, 9, 40).end();
    dir_.write("gaps.mid", midi_file(0, 480, {track}));
    const RenderRun result = run({"-c", path("gaps.cfg"), "--manifest", path("m.jsonl"), "gaps.mid"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(has(result.output,
                    "gaps.mid: warning: instruments missing: bank 8 program 1 -> bank 0, bank 8 program 5 -> silence, "
                    "bank 0 program 4 (patch did not load) -> silence, bank 0 program 5 -> silence, "
                    "drum set 0 key 40 -> silence"))
        << result.output;

    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 1u);
    const json expected = json::parse(R"([
        {"bank": 8, "program": 1, "played_instead": "bank 0", "reason": "not in the patch set"},
        {"bank": 8, "program": 5, "played_instead": "silence", "reason": "not in the patch set"},
        {"bank": 0, "program": 4, "played_instead": "silence", "reason": "patch did not load"},
        {"bank": 0, "program": 5, "played_instead": "silence", "reason": "not in the patch set"},
        {"drum_set": 0, "key": 40, "played_instead": "silence", "reason": "not in the patch set"}])");
    EXPECT_EQ(manifest[0]["missing_instruments"], expected);
}

// A bank or drum set the configuration never creates sends its notes to table 0: each
// slot asked for is named with what played, in the warning and in the manifest, beside
// the slots of table 0 that then lacked an instrument.
TEST_F(RenderBatch, NotesOfAMissingBankOrDrumSetAreReportedAsFallingBack)
{
    MidiTrack track;
    track.controller(0, 0, 0, 8).program(0, 0, 1).note_on(0, 0, 60, 100).note_off(240, 0, 60)
        .program(0, 0, 5).note_on(0, 0, 62, 100).note_off(240, 0, 62)
        .program(0, 9, 16).note_on(0, 9, 36, 100).note_off(240, 9, 36)
        .note_on(0, 9, 40, 100).note_off(240, 9, 40).note_on(0, 9, 36, 100).note_off(240, 9, 36).end();
    dir_.write("fb.mid", midi_file(0, 480, {track}));
    const RenderRun result = run({"-j", "2", "--manifest", path("m.jsonl"), "fb.mid"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(has(result.output, "fb.mid: warning: banks and drum sets missing: bank 8 program 1 -> bank 0, "
                                   "bank 8 program 5 -> silence, drum set 16 key 36 -> drum set 0, "
                                   "drum set 16 key 40 -> silence\n"))
        << result.output;
    EXPECT_TRUE(has(result.output, "fb.mid: warning: instruments missing: bank 0 program 5 -> silence, "
                                   "drum set 0 key 40 -> silence\n"))
        << result.output;

    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0]["fallback_instruments"], json::parse(R"([
        {"bank": 8, "program": 1, "played_instead": "bank 0", "reason": "no such bank"},
        {"bank": 8, "program": 5, "played_instead": "silence", "reason": "no such bank"},
        {"drum_set": 16, "key": 36, "played_instead": "drum set 0", "reason": "no such drum set"},
        {"drum_set": 16, "key": 40, "played_instead": "silence", "reason": "no such drum set"}])"));
    EXPECT_EQ(manifest[0]["missing_instruments"].size(), 2u);

    // A song that asks for nothing missing has an empty list.
    write_song("song.mid");
    ASSERT_EQ(run({"-q", "--manifest", path("plain.jsonl"), "song.mid"}).status, 0);
    EXPECT_EQ(read_manifest(path("plain.jsonl"))[0]["fallback_instruments"], json::array());
}

// The advice takes at most two trial renders. Where the peak follows the volume closely
// (a chord on one program) a trial confirms a volume just under full scale; where
// saturated amplitudes hold the peak up (the whole test song at eight times the level),
// both trials clip and the advice is a guess, given as one to try. An output cut to a
// length is advised on what it holds: its trials are cut as it was.
struct AdviceCase {
    const char* name;
    bool whole_song;
    const char* volume;
    bool tried;   // "--volume N would avoid it", else "try --volume N or lower"
    const char* max_seconds;   // null: the whole song
};
const AdviceCase advice_cases[] = {
    {"Chord", false, "400", true, nullptr},
    {"SaturatedSong", true, "800", false, nullptr},
    {"SaturatedSongCut", true, "800", false, "0.5"},
};

class ClippingAdvice : public RenderBatch, public testing::WithParamInterface<AdviceCase> {};

TEST_P(ClippingAdvice, IsCountedAndTheAdvisedVolumeDoesNotClip)
{
    const AdviceCase& c = GetParam();
    if (c.whole_song) {
        write_song("song.mid");
    } else {
        MidiTrack chord;
        chord.program(0, 0, 0);
        for (int key : {48, 52, 55, 60, 64, 67})
            chord.note_on(0, 0, key, 100);
        chord.note_off(960, 0, 48);
        for (int key : {52, 55, 60, 64, 67})
            chord.note_off(0, 0, key);
        chord.end();
        dir_.write("song.mid", midi_file(0, 480, {chord}));
    }
    std::vector<std::string> cut;
    if (c.max_seconds != nullptr)
        cut = {"--max-seconds", c.max_seconds};
    std::vector<std::string> loud_args = {"--volume", c.volume, "--manifest", path("loud.jsonl"), "song.mid"};
    loud_args.insert(loud_args.begin(), cut.begin(), cut.end());
    const RenderRun loud = run(loud_args);
    EXPECT_EQ(loud.status, 0);
    const json line = read_manifest(path("loud.jsonl")).at(0);
    ASSERT_GT(line["clipped"].get<int64_t>(), 0);
    EXPECT_DOUBLE_EQ(line["peak_dbfs"].get<double>(), 0.0);
    EXPECT_GT(line["advice_seconds"].get<double>(), 0.0);
    const std::string marker = c.tried ? "samples clipped; --volume " : "samples clipped; try --volume ";
    const size_t at = loud.output.find(marker);
    ASSERT_NE(at, std::string::npos) << loud.output;
    EXPECT_TRUE(has(loud.output, "song.mid: warning: " + std::to_string(line["clipped"].get<int64_t>()) + " " + marker));
    const int volume = std::stoi(loud.output.substr(at + marker.size()));
    EXPECT_GT(volume, 0);
    EXPECT_LT(volume, std::stoi(c.volume));
    EXPECT_TRUE(has(loud.output, marker + std::to_string(volume) + (c.tried ? " would avoid it" : " or lower")));
    if (!c.tried)
        return;

    std::vector<std::string> fit_args = {"--volume", std::to_string(volume), "--manifest", path("fit.jsonl"), "song.mid"};
    fit_args.insert(fit_args.begin(), cut.begin(), cut.end());
    const RenderRun fitted = run(fit_args);
    const json fit = read_manifest(path("fit.jsonl")).at(0);
    EXPECT_EQ(fit["clipped"], 0);
    EXPECT_GT(fit["peak_dbfs"].get<double>(), -1.0);
    EXPECT_EQ(fit["advice_seconds"], nullptr);
    EXPECT_FALSE(has(fitted.output, "clipped")) << fitted.output;
}

INSTANTIATE_TEST_SUITE_P(RenderBatch, ClippingAdvice, testing::ValuesIn(advice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each line describes its audio alone: its format, the settings and patches that shaped
// it, why a file failed; what a file that was not rendered cannot tell is null.
TEST_F(RenderBatch, TheManifestDescribesEachFile)
{
    write_song("song.mid");
    write_song("blocked.mid");
    dir_.write("blocked", "a file where the output's folder would be");
    const RenderRun result =
        run({"--manifest", path("m.jsonl"), "--seed", "7", "--voices", "24", "song.mid", "gone.mid"});
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(run({"-q", "--manifest", path("m.jsonl"), "-o", path("blocked/out"), "blocked.mid"}).status, 1);
    ASSERT_EQ(run({"-q", "--manifest", path("m.jsonl"), "--skip-existing", "song.mid"}).status, 0);
    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 4u);
    const json& song = manifest[0]["input"] == "song.mid" ? manifest[0] : manifest[1];
    const json& gone = manifest[0]["input"] == "song.mid" ? manifest[1] : manifest[0];
    const json& failed = manifest[2];
    const json& skipped = manifest[3];

    EXPECT_EQ(song["output"], "song.wav");
    EXPECT_EQ(song["result"], "rendered");
    EXPECT_TRUE(song["reason"].is_null());
    const WavHeader wav = read_wav(path("song.wav"));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(song["sha256"], sha256_of_file(path("song.wav")));
    const int64_t frames = song["frames"];
    EXPECT_EQ(wav.data_bytes, (frames * 4 + 2351) / 2352 * 2352);
    // 840 ticks at 480 per quarter and 120 beats per minute: 0.875 s.
    EXPECT_NEAR(song["song_seconds"].get<double>(), 0.875, 0.001);
    EXPECT_GT(frames, 0.875 * 22050);
    EXPECT_LT(song["peak_dbfs"].get<double>(), 0.0);
    EXPECT_LT(song["rms_dbfs"].get<double>(), song["peak_dbfs"].get<double>());
    EXPECT_EQ(song["clipped"], 0);
    EXPECT_TRUE(song["missing_instruments"].empty());
    EXPECT_GE(song["wall_seconds"].get<double>(), 0.0);
    // The format and what shaped the bytes, as the WAV header and the settings have them.
    EXPECT_EQ(song["rate"], 22050);
    EXPECT_EQ(song["channels"], 2);
    EXPECT_EQ(song["bits"], 16);
    EXPECT_EQ(song["seed"], 7);
    EXPECT_TRUE(song["renderer"].get<std::string>().starts_with("orvastel-render ")) << song;
    ASSERT_TRUE(song["patch_config"].is_string()) << song;
    EXPECT_EQ(song["patch_config_sha256"], sha256_of_file(song["patch_config"].get<std::string>()));
    EXPECT_EQ(song["settings"]["voices"], 24);
    EXPECT_EQ(song["settings"]["mode"], "general");
    EXPECT_EQ(song["settings"]["reverb"], false);
    EXPECT_TRUE(song["settings"]["default_instrument"].is_null());

    EXPECT_EQ(gone["result"], "not found");
    EXPECT_EQ(gone["reason"], "not found");
    EXPECT_EQ(failed["result"], "output failed");
    EXPECT_TRUE(failed["reason"].is_string() && has(failed["reason"].get<std::string>(), "blocked")) << failed;
    EXPECT_EQ(skipped["result"], "skipped");
    EXPECT_TRUE(skipped["reason"].is_null());
    for (const json* line : {&gone, &failed, &skipped}) {
        SCOPED_TRACE((*line)["result"].get<std::string>());
        for (const char* unknown : {"sha256", "frames", "song_seconds", "clipped", "missing_instruments", "peak_dbfs",
                                    "lead_in_seconds"})
            EXPECT_TRUE((*line)[unknown].is_null()) << unknown << " in " << *line;
        EXPECT_EQ((*line)["rate"], 22050);   // what the run would have written
    }
}

// Both shape only the end of the output: what is written is the plain render's sound up
// to the limit, or up to its last sounding frame.
TEST_F(RenderBatch, MaxSecondsCutsAndTrimSilenceEndsAtTheLastSound)
{
    write_song("song.mid");
    struct Shape {
        const char* name;
        Args args;
    } shapes[] = {{"plain", {}}, {"cut", {"--max-seconds", "0.5"}}, {"trim", {"--trim-silence"}},
                  {"longer", {"--max-seconds", "60"}}};
    std::map<std::string, json> lines;
    std::map<std::string, std::string> data;
    for (const Shape& shape : shapes) {
        Args args = {"-q", "-o", path(shape.name), "--manifest", path(std::string(shape.name) + ".jsonl")};
        args.insert(args.end(), shape.args.begin(), shape.args.end());
        args.push_back("song.mid");
        ASSERT_EQ(run(args).status, 0) << shape.name;
        lines[shape.name] = read_manifest(path(std::string(shape.name) + ".jsonl")).at(0);
        const WavHeader wav = read_wav(path(std::string(shape.name) + "/song.wav"));
        ASSERT_TRUE(wav.valid) << shape.name;
        data[shape.name] = wav.data.substr(0, lines[shape.name]["frames"].get<size_t>() * 4);
    }
    const std::string& plain = data["plain"];
    EXPECT_EQ(lines["cut"]["frames"], 11025);   // 0.5 s at 22050 Hz
    EXPECT_EQ(lines["cut"]["cut"], true);
    EXPECT_EQ(lines["plain"]["cut"], false);
    EXPECT_EQ(lines["cut"]["result"], "rendered");
    EXPECT_TRUE(data["cut"] == plain.substr(0, data["cut"].size()));
    EXPECT_EQ(data["longer"], plain);
    EXPECT_EQ(lines["longer"]["cut"], false);

    const std::string& trimmed = data["trim"];
    ASSERT_GT(trimmed.size(), 4u);
    EXPECT_LT(trimmed.size(), plain.size());   // the song's end fades to silence
    EXPECT_TRUE(trimmed == plain.substr(0, trimmed.size()));
    EXPECT_NE(trimmed.substr(trimmed.size() - 4), std::string(4, '\0'));   // ends on sound
    EXPECT_EQ(plain.find_first_not_of('\0', trimmed.size()), std::string::npos);
}

// A look before rendering: each input's output and length, its missing instruments and
// the refusals a render would give, with the same exit status, and nothing written.
TEST_F(RenderBatch, ListTellsWhatARenderWouldGiveAndWritesNothing)
{
    write_song("a.mid");
    write_song("a.kar");   // the same output as a.mid
    dir_.write("junk.mid", "this is no MIDI file");
    dir_.write("gaps.cfg", read_file(config_) + "bank 8\n3 piano\n");
    MidiTrack track;
    track.controller(0, 0, 0, 8).program(0, 0, 5).note_on(0, 0, 62, 100).note_off(240, 0, 62).end();
    dir_.write("gaps.mid", midi_file(0, 480, {track}));
    ASSERT_EQ(run({"-q", "--manifest", path("rendered.jsonl"), "-c", path("gaps.cfg"), "-o", path("r"), "a.kar", "gaps.mid"})
                  .status,
              0);

    const RenderRun listed = run({"--list", "--manifest", path("m.jsonl"), "-c", path("gaps.cfg"), "-o", path("out"),
                                  "a.kar", "a.mid", "junk.mid", "gaps.mid"});
    EXPECT_EQ(listed.status, 1) << listed.output;   // as a render: two files fail
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_TRUE(has(listed.output, "a.kar -> " + path("out") + "/a.wav (")) << listed.output;
    EXPECT_TRUE(has(listed.output, "a.mid: a.kar already renders into " + path("out") + "/a.wav")) << listed.output;
    EXPECT_TRUE(has(listed.output, "junk.mid: not a MIDI file")) << listed.output;
    EXPECT_TRUE(has(listed.output, "gaps.mid: warning: instruments missing: bank 8 program 5 -> silence")) << listed.output;
    EXPECT_TRUE(has(listed.output, "(2 listed, 0 skipped, 2 failed)")) << listed.output;

    std::map<std::string, json> by_input;
    for (const json& line : read_manifest(path("m.jsonl")))
        by_input[line["input"]] = line;
    ASSERT_EQ(by_input.size(), 4u);
    for (const json& rendered : read_manifest(path("rendered.jsonl"))) {
        const json& line = by_input[rendered["input"]];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line["result"], "listed");
        EXPECT_EQ(line["song_seconds"], rendered["song_seconds"]);
        EXPECT_EQ(line["lead_in_seconds"], rendered["lead_in_seconds"]);
        EXPECT_EQ(line["missing_instruments"], rendered["missing_instruments"]);
        EXPECT_TRUE(line["frames"].is_null());
        EXPECT_TRUE(line["sha256"].is_null());
    }
    EXPECT_FALSE(by_input["gaps.mid"]["missing_instruments"].empty());
    EXPECT_EQ(by_input["a.mid"]["result"], "duplicate output");
    EXPECT_EQ(by_input["junk.mid"]["result"], "not a MIDI file");
}

TEST_F(RenderBatch, ShardsSplitTheSortedListAndSkipExistingLeavesFiles)
{
    const Args names = {"c.mid", "a.mid", "e.mid", "b.mid", "d.mid"};
    for (const std::string& name : names)
        write_song(name);
    Args args = {"-q", "--shard", "1/2"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(run(args).status, 0);
    for (const char* name : {"a.wav", "c.wav", "e.wav"})
        EXPECT_TRUE(fs::exists(path(name))) << name;
    for (const char* name : {"b.wav", "d.wav"})
        EXPECT_FALSE(fs::exists(path(name))) << name;

    dir_.write("b.wav", "kept");
    args[2] = "2/2";
    args.insert(args.begin(), {"--skip-existing", "--manifest", path("m.jsonl")});
    ASSERT_EQ(run(args).status, 0);
    EXPECT_EQ(read_file(path("b.wav")), "kept");
    EXPECT_TRUE(read_wav(path("d.wav")).valid);
    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 2u);
    for (const json& line : manifest)
        EXPECT_EQ(line["result"], line["input"] == "b.mid" ? "skipped" : "rendered") << line;
}

TEST_F(RenderBatch, TwoFilesForOneWavFileRenderOnlyTheFirst)
{
    fs::create_directory(path("sub"));
    write_song("a.mid");
    write_song("sub/a.mid", 3);
    const RenderRun result = run({"a.mid", "sub/a.mid"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has(result.output, "sub/a.mid: a.mid already renders into a.wav")) << result.output;
    fs::create_directory(path("first"));
    ASSERT_EQ(run({"-q", "-o", path("first"), "a.mid"}).status, 0);
    EXPECT_EQ(read_file(path("a.wav")), read_file(path("first/a.wav")));
}

// Karaoke collections hold x.mid beside x.kar: with --keep-extension each keeps its own
// output, named after the whole input name, in a directory search too.
TEST_F(RenderBatch, KeepExtensionLetsInputsThatDifferOnlyInExtensionBothRender)
{
    fs::create_directory(path("songs"));
    write_song("songs/x.mid");
    write_song("songs/x.kar", 3);
    const RenderRun refused = run({"-q", "-o", path("plain"), "songs"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.output, "songs/x.mid: songs/x.kar already renders into")) << refused.output;

    const RenderRun kept = run({"-q", "-o", path("kept"), "--keep-extension", "--manifest", path("m.jsonl"), "songs"});
    EXPECT_EQ(kept.status, 0) << kept.output;
    EXPECT_TRUE(read_wav(path("kept/x.mid.wav")).valid);
    EXPECT_TRUE(read_wav(path("kept/x.kar.wav")).valid);
    EXPECT_NE(read_file(path("kept/x.mid.wav")), read_file(path("kept/x.kar.wav")));
    fs::create_directory(path("alone"));
    ASSERT_EQ(run({"-q", "-o", path("alone"), "songs/x.mid"}).status, 0);
    EXPECT_EQ(read_file(path("kept/x.mid.wav")), read_file(path("alone/x.wav")));
    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 2u);
    for (const json& line : manifest)
        EXPECT_EQ(line["output"], path("kept/") + fs::path(line["input"].get<std::string>()).filename().string() + ".wav");
    // A file named on its own keeps its name too; standard input is still stdin.wav.
    ASSERT_EQ(run({"-q", "--keep-extension", "-o", path("one"), "songs/x.kar"}).status, 0);
    EXPECT_TRUE(fs::exists(path("one/x.kar.wav")));
}

// --manifest makes its folders, as -o does.
TEST_F(RenderBatch, TheManifestsFolderIsCreated)
{
    write_song("song.mid");
    const RenderRun result = run({"-q", "--manifest", "logs/run/m.jsonl", "song.mid"});
    EXPECT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(read_manifest(path("logs/run/m.jsonl")).size(), 1u);
    dir_.write("blocked", "a file where a folder would go");
    const RenderRun blocked = run({"-q", "--manifest", "blocked/m.jsonl", "song.mid"});
    EXPECT_EQ(blocked.status, 2);
    EXPECT_EQ(blocked.output, "orvastel-render: --manifest: blocked: Not a directory\n");
}

// The first by name renders, whatever order the list comes in, so that every shard
// refuses the same file and none writes over another's WAV file.
TEST_F(RenderBatch, EveryShardRefusesTheSameDuplicate)
{
    fs::create_directory(path("a"));
    fs::create_directory(path("b"));
    write_song("a/song.mid");
    write_song("b/song.mid", 3);
    write_song("other.mid", 5);
    fs::create_directory(path("first"));
    ASSERT_EQ(run({"-q", "-o", path("first"), "a/song.mid"}).status, 0);

    // Sorted: a/song.mid, b/song.mid, other.mid; shard 1 takes the first and the third.
    const RenderRun one = run({"--shard", "1/2", "--manifest", path("m.jsonl"), "b/song.mid", "other.mid", "a/song.mid"});
    EXPECT_EQ(one.status, 0) << one.output;
    const RenderRun two = run({"--shard", "2/2", "--manifest", path("m.jsonl"), "a/song.mid", "b/song.mid", "other.mid"});
    EXPECT_EQ(two.status, 1) << two.output;
    EXPECT_TRUE(has(two.output, "b/song.mid: a/song.mid already renders into song.wav")) << two.output;
    EXPECT_EQ(read_file(path("song.wav")), read_file(path("first/song.wav")));
    EXPECT_TRUE(read_wav(path("other.wav")).valid);
    const std::vector<json> manifest = read_manifest(path("m.jsonl"));
    ASSERT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest[2]["input"], "b/song.mid");
    EXPECT_EQ(manifest[2]["result"], "duplicate output");
}

struct OverwriteCase {
    const char* name;
    Args args;
    const char* refused;   // the input whose render is refused
    const char* message;
};

void PrintTo(const OverwriteCase& overwrite, std::ostream* out) { *out << overwrite.name; }

class RenderOverwrite : public RenderCli, public testing::WithParamInterface<OverwriteCase> {};

// A render that would write over one of the inputs (its WAV file, or the .part file
// written first) is refused; the input is left as it was and the rest renders.
TEST_P(RenderOverwrite, AnOutputThatIsAnInputIsRefused)
{
    const OverwriteCase& c = GetParam();
    fs::create_directory(path("sub"));
    write_song("tune.wav");           // MIDI files, whatever their names say
    write_song("song.wav.part", 2);
    write_song("sub/deep.wav", 4);
    write_song("song.mid", 6);
    write_song("good.mid", 8);
    const std::string input_bytes = read_file(path(c.refused));
    Args args = {"--manifest", path("m.jsonl")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RenderRun result = run(args);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output, c.message)) << result.output;
    EXPECT_EQ(read_file(path(c.refused)), input_bytes);
    const std::string out = c.args[0] == std::string("-o") ? c.args[1] + "/" : "";
    const WavHeader good = read_wav(path(out + "good.wav"));
    EXPECT_TRUE(good.valid);
    EXPECT_FALSE(all_silent(good));
    for (const json& line : read_manifest(path("m.jsonl")))
        EXPECT_EQ(line["result"], line["input"] == c.refused ? "output would overwrite an input" : "rendered") << line;
}

const OverwriteCase overwrite_cases[] = {
    {"ItsOwnWavFile", {"tune.wav", "good.mid"}, "tune.wav",
     "tune.wav: not rendered: its output tune.wav would overwrite the input itself"},
    {"AnotherInputAsItsPartFile", {"song.mid", "song.wav.part", "good.mid"}, "song.mid",
     "song.mid: not rendered: its output song.wav.part would overwrite the input song.wav.part"},
    {"ThroughAnotherSpelling", {"-o", "sub/../sub", "sub/deep.wav", "good.mid"}, "sub/deep.wav",
     "sub/deep.wav: not rendered: its output sub/../sub/deep.wav would overwrite the input itself"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, RenderOverwrite, testing::ValuesIn(overwrite_cases),
                         [](const testing::TestParamInfo<OverwriteCase>& info) { return info.param.name; });

// A manifest that misses lines would make a resume render files again or lose them.
TEST_F(RenderBatch, AManifestLineThatCannotBeWrittenFailsTheRun)
{
    write_song("song.mid");
    const RenderRun result = run({"--manifest", "/dev/full", "song.mid"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(has(result.output,
                    "orvastel-render: --manifest /dev/full: the line for song.mid was not written: No space left on device"))
        << result.output;
    EXPECT_TRUE(read_wav(path("song.wav")).valid);
}

TEST_F(RenderBatch, OffATerminalEachFileGetsALineAndTheRunASummary)
{
    write_song("song.mid");
    const RenderRun result = run({"song.mid"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output, "song.mid: rendered ")) << result.output;
    EXPECT_TRUE(has(result.output, " into song.wav\n")) << result.output;
    EXPECT_TRUE(has(result.output, "orvastel-render: 1 file (1 rendered, 0 skipped, 0 failed)")) << result.output;
    EXPECT_TRUE(has(result.output, "x real time\n")) << result.output;
    EXPECT_EQ(run({"-q", "--volume", "800", "song.mid"}).output, "");
}

TEST_F(RenderBatch, OnATerminalEachRenderingFileHasALiveLineAndATotal)
{
    // Endless, and stopped once its live line shows: the line is seen however fast the render.
    dir_.write("long.mid", endless_song(0));
    const RenderRun live =
        run_on_terminal({"-j", "1", "long.mid"}, 80, [](const std::string& out) { return has(out, "/601:40"); });
    EXPECT_EQ(live.status, 130) << live.output;
    // Redrawn in place: the cursor goes back up over the live lines.
    EXPECT_TRUE(has(live.output, "\033[2F\033[J")) << live.output;
    EXPECT_TRUE(has(live.output, "long.mid ")) << live.output;
    EXPECT_TRUE(has(live.output, "/601:40 ")) << live.output;   // the song's length: 100 s, then ten hours
    EXPECT_TRUE(has(live.output, "% ")) << live.output;
    EXPECT_TRUE(has(live.output, "total ")) << live.output;
    EXPECT_TRUE(has(live.output, "1 file (0 rendered, 0 skipped, 0 failed, 1 stopped, 0 not started)")) << live.output;
    EXPECT_FALSE(has(live.output, "long.mid: stopped")) << live.output;   // the line-per-file form
    write_song("short.mid");
    EXPECT_EQ(run_on_terminal({"-q", "short.mid"}).output, "");
}

// A worker that dies takes only its file with it: the rest of the batch still renders.
TEST_F(RenderBatch, AWorkerThatDiesFailsOnlyItsFile)
{
    dir_.write("long.mid", endless_song(0));
    write_song("short.mid");
    ProcessGuard guard{start({"-j", "1", "long.mid", "short.mid"}, path("log.txt"))};
    const pid_t pid = guard.pid;
    // The worker is the renderer's child; wait until it is writing sound.
    pid_t worker = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker < 0 && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (fs::file_size(path("long.wav.part"), error) > 100000 && !error) {
            std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            children >> worker;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_EQ(guard.wait(), 1);
    const std::string log = read_file(path("log.txt"));
    EXPECT_TRUE(has(log, "long.mid: the process rendering it ended unexpectedly")) << log;
    EXPECT_FALSE(fs::exists(path("long.wav")));
    EXPECT_TRUE(part_files(dir_.path().string()).empty());
    EXPECT_TRUE(read_wav(path("short.wav")).valid) << log;
}

}  // namespace
