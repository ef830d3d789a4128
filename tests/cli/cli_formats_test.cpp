// Compressed outputs checked by what they decode to, and WAV through pipes: standard
// output with unknown sizes, and standard input read once.
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/engine.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"
#include "tests/support/test_engine.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Takes the first line only, so it suits runs with one input. A missing or empty file leaves
// `line` empty, and parse then throws.
json manifest_line(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return json::parse(line);
}

struct Decoded {
    bool opened = false;
    int32_t rate = 0, channels = 0;
    std::vector<int32_t> samples;   // full-scale 32-bit, interleaved
    std::string title, program;     // the tags: title, and the software (MP3: comment) field
};

Decoded decode(const std::string& path)
{
    Decoded d;
    // libsndfile wants the format field to be zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return d;
    d.opened = true;
    d.rate = info.samplerate;
    d.channels = info.channels;
    const char* title = sf_get_string(file, SF_STR_TITLE);
    const char* program = sf_get_string(file, SF_STR_SOFTWARE);
    if (program == nullptr)
        program = sf_get_string(file, SF_STR_COMMENT);
    // Copied now, as the strings belong to `file` and are gone after sf_close.
    d.title = title != nullptr ? title : "";
    d.program = program != nullptr ? program : "";
    // sf_readf_int counts frames, not samples: 4096 stereo frames fill 8192 values, and a last
    // read of 100 frames adds only 200 of them. Its values span the full 32 bits, whatever the
    // file's own width.
    std::vector<int32_t> block(4096 * static_cast<size_t>(info.channels));
    sf_count_t got;
    while ((got = sf_readf_int(file, block.data(), 4096)) > 0)
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + got * info.channels);
    sf_close(file);
    return d;
}

// The WAV file's samples before its padding, in the same full-scale units.
std::vector<int32_t> wav_samples(const WavHeader& wav, int64_t frames)
{
    // `frames` comes from the manifest, because the data chunk holds the padding too. `wav` must
    // contain at least that many frames.
    std::vector<int32_t> samples(static_cast<size_t>(frames * wav.channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        if (wav.bits == 16) {
            // Low byte first. The shift moves the 16 bits to the top of 32, so 0x8000 becomes
            // -2147483648, the scale sf_readf_int uses.
            const auto v = static_cast<int16_t>(static_cast<uint8_t>(wav.data[2 * i]) | static_cast<uint8_t>(wav.data[2 * i + 1]) << 8);
            samples[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
        } else {
            // 8-bit samples are unsigned around 128: 128 becomes 0, 129 becomes 1 << 24 =
            // 16777216, and 0 becomes -2147483648.
            samples[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(wav.data[i]) - 128) << 24);
        }
    }
    return samples;
}

// The signal-to-noise ratio in dB of `decoded` against `reference`.
double snr(const std::vector<int32_t>& reference, const std::vector<int32_t>& decoded)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double r = reference[i] / 2147483648.0;
        // Samples missing at the end count as silence, so the signal lost there becomes noise.
        // Surplus ones are ignored here, which is why the test compares the lengths itself.
        const double d = i < decoded.size() ? decoded[i] / 2147483648.0 : 0.0;
        signal += r * r;
        noise += (r - d) * (r - d);
    }
    // Noise with a hundredth of the signal's energy gives 20 dB. The lower limit keeps an exact
    // match from dividing by zero.
    return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

// One compressed render and what must hold for it. `settings` shape the samples, so the WAV render
// needs them too or the two could not be compared; `repeatable` is both what the manifest must say
// and whether a second run is checked against the first.
struct FormatCase {
    const char* format;
    Args settings;       // for both renders
    Args format_args;    // for the compressed one only
    const char* extension;
    bool lossless;
    bool repeatable;
};

// GoogleTest uses this to describe a case in its messages. It is found through the argument's
// type, so it has to stay in the namespace of FormatCase.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.format << testing::PrintToString(c.settings); }

class RenderFormat : public RenderCli, public testing::WithParamInterface<FormatCase> {};

// Renders one song to WAV and to the case's format, then holds the decoded file against the WAV
// samples. Equal pcm_sha256 values show that both writers got the same input, so a difference in
// the decoded samples comes from the encoding.
TEST_P(RenderFormat, DecodesToTheSamplesOfTheWavRender)
{
    const FormatCase& c = GetParam();
    write_song("song.mid");
    // Each of the two renders has a folder and a manifest of its own, so that manifest_line finds
    // the right entry on the first line.
    Args wav_args = {"-q", "-o", path("wav"), "--manifest", path("wav.jsonl")};
    wav_args.insert(wav_args.end(), c.settings.begin(), c.settings.end());
    wav_args.push_back("song.mid");
    ASSERT_EQ(run(wav_args).status, 0);
    Args args = {"-q", "-o", path("out"), "--manifest", path("out.jsonl"), "--format", c.format};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    args.insert(args.end(), c.format_args.begin(), c.format_args.end());
    args.push_back("song.mid");
    const RenderRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.output;

    const std::string file = path(std::string("out/song") + c.extension);
    // Kept in memory, because the second run at the end names the same manifest, and its file is
    // compared with the digest of the first.
    const json line = manifest_line(path("out.jsonl"));
    const json wav_line = manifest_line(path("wav.jsonl"));
    EXPECT_EQ(line["output"], path("out") + "/song" + c.extension);
    std::string format_name = c.format;   // as the run names it, whatever case it was given in
    std::transform(format_name.begin(), format_name.end(), format_name.begin(), [](char ch) { return std::tolower(ch); });
    EXPECT_EQ(line["format"], format_name);
    EXPECT_EQ(line["sha256"], sha256_of_file(file));
    EXPECT_EQ(line["repeatable"], c.repeatable);
    // The same samples were given to both writers.
    EXPECT_EQ(line["pcm_sha256"], wav_line["pcm_sha256"]);
    EXPECT_EQ(line["frames"], wav_line["frames"]);
    EXPECT_EQ(line["peak_dbfs"], wav_line["peak_dbfs"]);

    const WavHeader wav = read_wav(path("wav/song.wav"));
    ASSERT_TRUE(wav.valid);
    const int64_t frames = wav_line["frames"];
    const std::vector<int32_t> reference = wav_samples(wav, frames);
    const Decoded decoded = decode(file);
    ASSERT_TRUE(decoded.opened) << file;
    EXPECT_EQ(decoded.rate, wav.rate);
    EXPECT_EQ(decoded.channels, wav.channels);
    // Tagged with the input's stem and the renderer (libsndfile adds its own name after it).
    EXPECT_EQ(decoded.title, "song");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(decoded.program.rfind("orvastel-render R" ORVASTEL_VERSION, 0), 0u) << decoded.program;
    if (c.lossless) {
        EXPECT_EQ(decoded.samples, reference);
    } else {
        // libsndfile takes the encoders' delay and padding off again.
        EXPECT_EQ(decoded.samples.size(), reference.size());
        // Noise, or the song shifted in time, would come out near 0 dB; these give 22 to 35.
        EXPECT_GT(snr(reference, decoded.samples), 15.0);
    }
    // Where the bytes can repeat, they do.
    if (c.repeatable) {
        ASSERT_EQ(run(args).status, 0);
        EXPECT_EQ(sha256_of_file(file), line["sha256"]);
    }
}

// Without its -r the Opus run would move to 48000 Hz while the WAV run stayed at the settings
// file's 22050, and their samples could not match. Ogg and Opus are marked as not repeatable, so
// only FLAC and MP3 are rendered a second time.
const FormatCase format_cases[] = {
    {"flac", {}, {}, ".flac", true, true},
    {"flac", {"-r", "11025", "--mono", "--8bit"}, {"--quality", "1"}, ".flac", true, true},
    {"ogg", {}, {}, ".ogg", false, false},
    {"ogg", {"--mono"}, {"--quality", "0.9"}, ".ogg", false, false},
    {"opus", {"-r", "24000"}, {}, ".opus", false, false},
    {"mp3", {}, {}, ".mp3", false, true},
    {"mp3", {"-r", "44100"}, {"--quality", "0.1"}, ".mp3", false, true},
    {"mp3", {"-r", "16000", "--mono"}, {"--quality", "1"}, ".mp3", false, true},   // the whole scale
    {"FLAC", {}, {}, ".flac", true, true},                                         // any case
};
INSTANTIATE_TEST_SUITE_P(Formats, RenderFormat, testing::ValuesIn(format_cases));

using RenderFormats = RenderCli;

// A rate asked for with -r is refused rather than replaced: status 2, a message with the rates
// that would do, and no output file. Only without -r does Opus choose a rate itself, as the next
// test shows.
TEST_F(RenderFormats, ARateTheEncoderRefusesIsAUsageErrorNamingTheRatesItTakes)
{
    write_song("song.mid");
    const RenderRun opus = run({"--format", "opus", "-r", "22050", "song.mid"});
    EXPECT_EQ(opus.status, 2);
    EXPECT_EQ(opus.output, "orvastel-render: --format opus cannot be written at 22050 Hz stereo; it can at 8000, "
                           "12000, 16000, 24000, 48000 Hz (--rate)\n");
    const RenderRun mp3 = run({"--format", "mp3", "-r", "96000", "song.mid"});
    EXPECT_EQ(mp3.status, 2);
    EXPECT_TRUE(has(mp3.output, "--format mp3 cannot be written at 96000 Hz stereo; it can at 8000, ")) << mp3.output;
    EXPECT_FALSE(fs::exists(path("song.opus")));
    EXPECT_FALSE(fs::exists(path("song.mp3")));
}

// Opus takes none of the usual rates: without --rate it renders at 48000 Hz, saying so once.
TEST_F(RenderFormats, OpusWithoutARateRendersAt48000Hz)
{
    write_song("song.mid");
    write_song("other.mid", 3);
    const RenderRun result = run({"-j", "2", "--format", "opus", "--manifest", path("m.jsonl"), "song.mid", "other.mid"});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string note = "orvastel-render: --format opus: 48000 Hz, as it cannot be written at 22050 Hz (--rate chooses)\n";
    // Position 0 puts the note ahead of every other message, and the search from 1 must find no
    // second one, although two files are rendered by two jobs.
    EXPECT_EQ(result.output.find(note), 0u) << result.output;
    EXPECT_EQ(result.output.find(note, 1), std::string::npos) << result.output;
    const Decoded decoded = decode(path("song.opus"));
    ASSERT_TRUE(decoded.opened);
    EXPECT_EQ(decoded.rate, 48000);
    // The same song rendered as WAV at 48000 Hz gives the frames the Opus file holds.
    ASSERT_EQ(run({"-q", "-r", "48000", "-o", path("wav"), "--manifest", path("wav.jsonl"), "song.mid"}).status, 0);
    // The samples are interleaved stereo, so two of them make one frame.
    EXPECT_EQ(static_cast<int64_t>(decoded.samples.size()) / 2, manifest_line(path("wav.jsonl"))["frames"].get<int64_t>());
    // -q keeps the note to itself.
    EXPECT_EQ(run({"-q", "--format", "opus", "-o", path("quiet"), "song.mid"}).output, "");
}

// FLAC on a pipe: sample for sample the WAV render, its length left unknown, tagged.
TEST_F(RenderFormats, StandardOutputTakesFlac)
{
    write_song("song.mid");
    // Without -o the WAV file lands beside the song as song.wav. Its manifest gives the frame
    // count with which wav_samples leaves the padding out.
    ASSERT_EQ(run({"-q", "--manifest", path("file.jsonl"), "song.mid"}).status, 0);
    const PipedRun piped = run_piped({"-o", "-", "-f", "flac", "--manifest", path("pipe.jsonl"), "song.mid"});
    ASSERT_EQ(piped.status, 0) << piped.errors;
    EXPECT_EQ(piped.output.substr(0, 4), "fLaC");
    const std::string copy = dir_.write("piped.flac", piped.output);
    const Decoded decoded = decode(copy);
    ASSERT_TRUE(decoded.opened);
    const json file_line = manifest_line(path("file.jsonl"));
    const WavHeader wav = read_wav(path("song.wav"));
    EXPECT_EQ(decoded.samples, wav_samples(wav, file_line["frames"].get<int64_t>()));
    EXPECT_EQ(decoded.title, "song");
    const json line = manifest_line(path("pipe.jsonl"));
    EXPECT_EQ(line["output"], "-");
    EXPECT_EQ(line["format"], "flac");
    // The manifest's digest covers the bytes as they went down the pipe, so the saved copy must
    // have the same one.
    EXPECT_EQ(line["sha256"], sha256_of_file(copy));
    EXPECT_EQ(line["pcm_sha256"], file_line["pcm_sha256"]);
    // Input that is no song leaves standard output empty.
    dir_.write("junk.mid", "not a song");
    const PipedRun junk = run_piped({"-o", "-", "-f", "flac", "junk.mid"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(junk.output, "");
}

// A long song: its output passes any pipe's buffer.
std::string long_song()
{
    MidiTrack track;
    track.program(0, 0, 1);
    // 240 beats of half a second are 120 s; at 22050 frames a second and 4 bytes a frame that
    // makes 10,584,000 bytes of samples.
    for (int beat = 0; beat < 240; ++beat)
        track.note_on(0, 0, 48 + beat % 12, 90).note_off(480, 0, 48 + beat % 12);
    return midi_file(0, 480, {track.end()});
}

// The piped file equals the one on disk but for two size fields, bytes 4 to 7 and 40 to 43. A pipe
// cannot be wound back to fill in lengths once they are known, so both fields hold ff bytes.
TEST_F(RenderFormats, StandardOutputGetsTheWavFileWithUnknownSizes)
{
    write_song("song.mid");
    ASSERT_EQ(run({"-q", "--manifest", path("file.jsonl"), "song.mid"}).status, 0);
    const std::string file = read_file(path("song.wav"));
    const PipedRun piped = run_piped({"-o", "-", "--manifest", path("pipe.jsonl"), "song.mid"});
    EXPECT_EQ(piped.status, 0) << piped.errors;
    ASSERT_EQ(piped.output.size(), file.size());
    EXPECT_EQ(piped.output.substr(0, 4), "RIFF");
    EXPECT_EQ(piped.output.substr(4, 4), std::string(4, '\xff'));
    EXPECT_EQ(piped.output.substr(8, 32), file.substr(8, 32));
    EXPECT_EQ(piped.output.substr(40, 4), std::string(4, '\xff'));
    EXPECT_EQ(piped.output.substr(44), file.substr(44));
    EXPECT_TRUE(has(piped.errors, "song.mid: rendered ")) << piped.errors;   // messages stay on standard error
    EXPECT_TRUE(has(piped.errors, " into standard output\n")) << piped.errors;

    // A reader of unknown sizes takes every frame up to the end.
    const std::string copy = dir_.write("piped.wav", piped.output);
    const Decoded decoded = decode(copy);
    // A 16-bit sample is two bytes, so the decoded samples must account for everything after the
    // 44-byte header, padding included.
    EXPECT_EQ(static_cast<int64_t>(decoded.samples.size()) * 2, static_cast<int64_t>(file.size()) - 44);

    const json line = manifest_line(path("pipe.jsonl"));
    EXPECT_EQ(line["output"], "-");
    EXPECT_EQ(line["sha256"], sha256_of_file(copy));
    EXPECT_EQ(line["pcm_sha256"], manifest_line(path("file.jsonl"))["pcm_sha256"]);
}

TEST_F(RenderFormats, AClosedPipeEndsTheRenderQuietly)
{
    dir_.write("long.mid", long_song());
    // The reader closes its end once it has at least 20000 bytes, a small part of this song, so
    // the renderer still has samples to write.
    const PipedRun piped = run_piped({"-o", "-", "long.mid"}, "", 20000);
    // Status 1 and not 141 (128 + SIGPIPE): the renderer notices the failed write and exits by
    // itself, although exec_render started it with the signal's default action.
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.errors, "");
}

TEST_F(RenderFormats, StandardInputIsReadOnceAsTheOneInput)
{
    // write_song returns the path, so `song` holds the very bytes that the first run reads from
    // disk.
    const std::string song = read_file(write_song("song.mid"));
    ASSERT_EQ(run({"-q", "-o", path("file"), "song.mid"}).status, 0);
    const std::string file = read_file(path("file/song.wav"));

    const PipedRun to_file = run_piped({"-q", "--manifest", path("m.jsonl"), "-"}, song);
    EXPECT_EQ(to_file.status, 0) << to_file.errors;
    // Input from - is given the stem "stdin". The whole file must match here, header included, as
    // a file on disk has its real sizes.
    EXPECT_EQ(read_file(path("stdin.wav")), file);
    const json line = manifest_line(path("m.jsonl"));
    EXPECT_EQ(line["input"], "-");
    EXPECT_EQ(line["output"], "stdin.wav");

    const PipedRun through = run_piped({"-q", "-o", "-", "-"}, song);
    EXPECT_EQ(through.status, 0) << through.errors;
    // Compared from byte 44 on, since the size fields in the header differ on a pipe.
    EXPECT_EQ(through.output.substr(44), file.substr(44));

    const PipedRun junk = run_piped({"-o", "-", "-"}, "not a song");
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(junk.output, "");   // not even a header
    EXPECT_TRUE(has(junk.errors, "-: not a MIDI file\n")) << junk.errors;
}

// An endless stream that is no MIDI file is refused at its first bytes, and standard
// input is closed at once: its writer learns it (EPIPE) long before 256 MiB.
TEST_F(RenderFormats, StandardInputThatIsNoMidiFileIsRefusedAtItsFirstBytes)
{
    // A write fails only when the last reading end is closed, so each process gives up the ends it
    // does not use: the writer fds[0], the test fds[1] before it starts the renderer and fds[0]
    // after.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(fds[0]);
        ::signal(SIGPIPE, SIG_IGN);
        static char zeros[1 << 16];
        // If everything is taken, 4096 full writes of 65536 bytes reach the 256 MiB. With SIGPIPE
        // ignored a closed pipe shows as EPIPE, and the exit status tells the test what happened:
        // 0 for the closed pipe, 2 for another error, 1 for a stream read to its end.
        for (int64_t written = 0; written < (int64_t{256} << 20);) {
            const ssize_t n = ::write(fds[1], zeros, sizeof zeros);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ::_exit(errno == EPIPE ? 0 : 2);
            written += n;
        }
        ::_exit(1);   // all of it was taken
    }
    ::close(fds[1]);
    // Guarded from here on, so that both processes are ended however the test is left.
    ProcessGuard writing{writer};
    ProcessGuard render{start({"--manifest", path("m.jsonl"), "-"}, path("log.txt"), false, fds[0])};
    ::close(fds[0]);
    EXPECT_EQ(render.wait(), 1);
    EXPECT_EQ(writing.wait(), 0) << "the stream was read on after its first bytes";
    const std::string log = read_file(path("log.txt"));
    EXPECT_TRUE(has(log, "-: not a MIDI file\n")) << log;
    // The first and the last occurrence are the same one: the message is printed once.
    EXPECT_EQ(log.find("not a MIDI file"), log.rfind("not a MIDI file")) << log;
    EXPECT_EQ(manifest_line(path("m.jsonl"))["result"], "not a MIDI file");
    EXPECT_FALSE(fs::exists(path("stdin.wav")));

    // The header as the reader takes it: bare or at byte 20 of a RIFF container.
    const std::string song = read_file(write_song("song.mid"));
    // The nulls come from std::string(n, '\0'), as a literal turned into a string would end at its
    // first null. In the RIFF case 4 + 16 = 20 bytes stand before "WAVE", which is thus found just
    // where a MIDI header would have to begin.
    const struct {
        const char* name;
        std::string input;
        int status;
    } cases[] = {
        {"empty", "", 1},
        {"a header of length 0", "MThd" + std::string(4, '\0') + std::string(100, '\0'), 1},
        {"RIFF without MIDI data", "RIFF" + std::string(16, '\0') + "WAVE" + std::string(100, '\0'), 1},
        {"RMID", rmid_file(song), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PipedRun piped = run_piped({"-q", "-o", "-", "-"}, c.input);
        EXPECT_EQ(piped.status, c.status) << piped.errors;
        // A refused input gives the message and not one byte of output; an accepted one gives
        // output and no such message.
        EXPECT_EQ(has(piped.errors, "-: not a MIDI file\n"), c.status != 0) << piped.errors;
        EXPECT_EQ(piped.output.empty(), c.status != 0);
    }
}

}  // namespace

namespace {

// The first note at 2 s of the file's time: a slow tempo, then 960 ticks of nothing.
std::string late_song()
{
    // At 1,000,000 microseconds and 480 ticks a beat, tick 960 falls at 2 s. The drums enter at
    // tick 1200 (2.5 s), so the note in this track sets the lead-in.
    MidiTrack track;
    track.tempo(0, 1000000).program(0, 0, 0).note_on(960, 0, 60, 100).note_off(480, 0, 60).end();
    MidiTrack drums;
    drums.note_on(1200, 9, 36, 120).note_off(240, 9, 36).end();
    return midi_file(1, 480, {track, drums});
}

// Renders the same two songs with and without --midi-time. The late one must gain exactly 2 s of
// silence in front of otherwise unchanged samples, and the early one must stay the same byte for
// byte. Both sample widths are tried, as silence is 0 in one and 0x80 in the other.
TEST_F(RenderFormats, MidiTimeStartsWithTheSkippedLeadInAsSilence)
{
    dir_.write("late.mid", late_song());
    write_song("early.mid");   // its first note at 0: nothing to add
    const struct {
        Args settings;
        int32_t frame_bytes;
        char zero;
    } cases[] = {{{}, 4, '\0'}, {{"--mono", "--8bit"}, 1, '\x80'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.settings));
        // Both cases use the same folders, so results of the first must not be there for the
        // second to read.
        fs::remove_all(path("plain"));
        fs::remove_all(path("aligned"));
        Args plain_args = {"-q", "-o", path("plain"), "--manifest", path("plain/m.jsonl"), "late.mid", "early.mid"};
        Args aligned_args = {"-q", "-o", path("aligned"), "--manifest", path("aligned/m.jsonl"), "--midi-time",
                             "late.mid", "early.mid"};
        plain_args.insert(plain_args.begin(), c.settings.begin(), c.settings.end());
        aligned_args.insert(aligned_args.begin(), c.settings.begin(), c.settings.end());
        // Made here because the manifests are to be written inside them.
        fs::create_directories(path("plain"));
        fs::create_directories(path("aligned"));
        ASSERT_EQ(run(plain_args).status, 0);
        ASSERT_EQ(run(aligned_args).status, 0);

        std::map<std::string, json> plain_lines, aligned_lines;
        // Entries are filed under their input's name, so the checks below do not depend on the
        // order of the lines in a manifest.
        for (auto [file, lines] : {std::pair{path("plain/m.jsonl"), &plain_lines}, {path("aligned/m.jsonl"), &aligned_lines}}) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                const json entry = json::parse(line);
                (*lines)[entry["input"]] = entry;
            }
        }
        // The lead-in is reported by both runs, but only --midi-time turns it into samples.
        EXPECT_DOUBLE_EQ(plain_lines["late.mid"]["lead_in_seconds"].get<double>(), 2.0);
        EXPECT_DOUBLE_EQ(aligned_lines["late.mid"]["lead_in_seconds"].get<double>(), 2.0);
        EXPECT_DOUBLE_EQ(aligned_lines["early.mid"]["lead_in_seconds"].get<double>(), 0.0);

        // 2 s of 22050 frames are 176,400 bytes in 16-bit stereo and 44,100 in 8-bit mono.
        const int64_t lead = 2 * 22050 * c.frame_bytes;
        const int64_t plain_bytes = plain_lines["late.mid"]["frames"].get<int64_t>() * c.frame_bytes;
        const WavHeader plain = read_wav(path("plain/late.wav"));
        const WavHeader aligned = read_wav(path("aligned/late.wav"));
        ASSERT_TRUE(plain.valid && aligned.valid);
        EXPECT_EQ(aligned_lines["late.mid"]["frames"].get<int64_t>() * c.frame_bytes, lead + plain_bytes);
        EXPECT_EQ(aligned.data.substr(0, static_cast<size_t>(lead)), std::string(static_cast<size_t>(lead), c.zero));
        // The song's own samples must follow the silence unchanged. Only `plain_bytes` are
        // compared, which leaves out the padding at the end of either file.
        EXPECT_TRUE(aligned.data.compare(static_cast<size_t>(lead), static_cast<size_t>(plain_bytes), plain.data, 0,
                                         static_cast<size_t>(plain_bytes)) == 0);
        // Without this, a render that came out silent would pass the comparisons above.
        EXPECT_FALSE(all_silent(plain));
        EXPECT_EQ(read_file(path("aligned/early.wav")), read_file(path("plain/early.wav")));
        // The song's time grows by the 2 s as well; the tolerance allows for rounding in the sum.
        EXPECT_NEAR(aligned_lines["late.mid"]["song_seconds"].get<double>(),
                    plain_lines["late.mid"]["song_seconds"].get<double>() + 2.0, 1e-9);
    }
}

}  // namespace
