// Each option of orvastel-render reaches its setting, and bad values are refused.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

using Args = std::vector<std::string>;

// Runs the renderer with chosen options and judges it by the WAV bytes, exit status and messages
// that come back. Most tests render the same short song several times through `render` and compare
// the results: equal bytes mean that two ways of giving a setting agree, unequal bytes that an
// option took effect. This needs renders of the same settings to be byte for byte the same. Tests
// about messages or the choice of output directory call `run` directly, since `render` adds -q and
// -o of its own.
class RenderOptionsTest : public RenderCli {
protected:
    // Renders song.mid with `args` into its own directory; the WAV file's bytes.
    std::string render(const Args& args)
    {
        // Counts up before use, so a test's first render goes to out1, the second to out2, and no
        // render overwrites an earlier one's song.wav.
        const std::string out = path("out" + std::to_string(++renders_));
        std::filesystem::create_directory(out);
        Args full = {"-q", "-o", out};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back(song_);
        const RenderRun run_result = run(full);
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed render is
        // reported here and the read below is still tried.
        EXPECT_EQ(run_result.status, 0) << run_result.output;
        // The output takes its name from the input, so `song_` must name a file called song.mid,
        // whatever the test puts in it.
        return read_file(out + "/song.wav");
    }

    // gtest builds a new fixture for every test, so a test may replace the song or point `song_`
    // elsewhere without touching the others.
    std::string song_ = write_song("song.mid");
    int renders_ = 0;
};

// The settings lines and options of one render, and the header values they must give together.
struct FormatCase {
    const char* waveout_lines;
    Args args;
    int32_t channels, rate, bits;
};

TEST_F(RenderOptionsTest, TheHeaderFollowsTheIniAndTheFormatOptions)
{
    // The last two rows share their settings lines: alone these give mono 8-bit, and with the
    // opposite options stereo 16-bit, so the options win over the file.
    const FormatCase cases[] = {
        {"", {}, 2, 22050, 16},
        {"", {"-r", "11025", "--mono", "--8bit"}, 1, 11025, 8},
        {"Stereo=0\n16Bit=0\n", {}, 1, 22050, 8},
        {"Stereo=0\n16Bit=0\n", {"--rate", "44100", "--stereo", "--16bit"}, 2, 44100, 16},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.waveout_lines + testing::PrintToString(c.args));
        write_ini("", c.waveout_lines);
        const std::string bytes = render(c.args);
        // `read_wav` takes a file name, so the bytes go back to disk; check.wav is overwritten by
        // the next row.
        const std::string file = dir_.write("check.wav", bytes);
        const WavHeader wav = read_wav(file);
        // Fatal, unlike the checks below: an unreadable header ends the test, and later rows do
        // not run.
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.channels, c.channels);
        EXPECT_EQ(wav.rate, c.rate);
        EXPECT_EQ(wav.bits, c.bits);
        // Bytes in one frame: 2 * 16 / 8 = 4 for 16-bit stereo, 1 * 8 / 8 = 1 for 8-bit mono.
        // Times the rate this is the next figure, 44100 * 4 = 176400 for the last row.
        EXPECT_EQ(wav.block_align, c.channels * c.bits / 8);
        EXPECT_EQ(wav.bytes_per_second, c.rate * c.channels * c.bits / 8);
        // A correct header over empty sound would pass everything above.
        EXPECT_FALSE(all_silent(wav));
    }
}

TEST_F(RenderOptionsTest, EachSoundOptionChangesTheBytes)
{
    const std::string plain = render({});
    const Args changes[] = {
        {"--voices", "1"}, {"--volume", "140"}, {"--reverb"}, {"--fast-attack"}, {"--sustain"},
        {"--normalize"}, {"--envelope-rate", "4410"}, {"--seed", "12345"}, {"--default-instrument", "pluck"},
    };
    // Each change is rendered alone against the plain song, so one option's effect cannot hide
    // that another has none.
    for (const Args& change : changes) {
        SCOPED_TRACE(testing::PrintToString(change));
        EXPECT_NE(render(change), plain);
    }
    // The two reverb settings are compared with a render that already has reverb; against the
    // plain one, --reverb itself would account for the difference.
    const std::string reverb = render({"--reverb"});
    EXPECT_NE(render({"--reverb", "--reverb-time", "200"}), reverb);
    EXPECT_NE(render({"--reverb", "--reverb-volume", "90"}), reverb);
}

TEST_F(RenderOptionsTest, OptionsOverrideTheIniSettingsTheyName)
{
    // The four reference renders must come before the first `write_ini` below, while the settings
    // are still the defaults.
    const std::string plain = render({});
    const std::string louder = render({"--volume", "140"});
    const std::string reverb = render({"--reverb"});   // reverb time 50 by default
    const std::string long_reverb = render({"--reverb", "--reverb-time", "120"});
    write_ini("Volume=140\n");
    EXPECT_EQ(render({}), louder);
    // The file still says 140 here. Getting the plain bytes back shows that the option wins, and
    // that 70 is the default volume.
    EXPECT_EQ(render({"--volume", "70"}), plain);
    write_ini("Effects=1\nReverbTime=120\n");
    // The reference was made at the default volume, so this also needs the new settings to have
    // replaced Volume=140 instead of adding to it.
    EXPECT_EQ(render({}), long_reverb);
    // Effects=1 still comes from the file: the option replaces the time and leaves the reverb on.
    EXPECT_EQ(render({"--reverb-time", "50"}), reverb);
}

// The Output Configuration dialog's rule: 1000..8820, then a whole divisor of the rate.
TEST_F(RenderOptionsTest, TheEnvelopeRateIsBroughtIntoRangeNotRefused)
{
    // Comparing with a render at the limit itself avoids working out the final rate: 500 is raised
    // to 1000 first, and both then go through the same rounding to a divisor.
    EXPECT_EQ(render({"--envelope-rate", "500"}), render({"--envelope-rate", "1000"}));
    EXPECT_EQ(render({"--envelope-rate", "20000"}), render({"--envelope-rate", "8820"}));
    // 22050 / 1102 rounds to 20, as 1102.5 does: both give 1102.
    EXPECT_EQ(render({"--envelope-rate", "1100"}), render({"--envelope-rate", "1102"}));
    // Without this, an option that was ignored altogether would pass the equalities above.
    EXPECT_NE(render({"--envelope-rate", "1000"}), render({"--envelope-rate", "8820"}));
}

TEST_F(RenderOptionsTest, TheModeDropsItsChannels)
{
    // song.mid plays on channels 0, 1, 2 and 9: Basic drops 0-9.
    const std::string file = dir_.write("check.wav", render({"--mode", "basic"}));
    EXPECT_TRUE(all_silent(read_wav(file)));
    EXPECT_FALSE(all_silent(read_wav(dir_.write("check.wav", render({"--mode", "extended"})))));

    // On channel 12, Extended drops it and General keeps it.
    song_ = dir_.write("high.mid", midi_file(0, 480, {MidiTrack().program(0, 12, 0).note_on(0, 12, 60, 100).note_off(480, 12, 60).end()}));
    // Takes the place of the fixture's song under the same name, because `render` reads song.wav
    // back.
    std::filesystem::rename(song_, path("song.mid"));
    song_ = path("song.mid");
    EXPECT_TRUE(all_silent(read_wav(dir_.write("check.wav", render({"--mode", "extended"})))));
    EXPECT_FALSE(all_silent(read_wav(dir_.write("check.wav", render({"--mode", "general"})))));
}

TEST_F(RenderOptionsTest, TheLastPatchPathIsSearchedFirst)
{
    // Both directories hold a different sound under the one name piano.pat, so the bytes tell
    // which directory was used.
    for (const char* name : {"a", "b"})
        std::filesystem::create_directory(path(name));
    std::filesystem::copy_file(patches_ + "/pluck.pat", path("a/piano.pat"));
    std::filesystem::copy_file(patches_ + "/pad.pat", path("b/piano.pat"));
    const std::string plain = render({});
    const std::string a = render({"-P", path("a")});
    const std::string b = render({"-P", path("b")});
    EXPECT_NE(a, plain);
    // The order checks below mean something only if the two directories sound different.
    EXPECT_NE(a, b);
    EXPECT_EQ(render({"-P", path("a"), "-P", path("b")}), b);
    // The reverse order, with the long option name: this rules out that b wins for some reason
    // other than coming last.
    EXPECT_EQ(render({"--patch-path", path("b"), "--patch-path", path("a")}), a);
}

TEST_F(RenderOptionsTest, ConfigAndOutputDirectoryOptionsReplaceTheIniValues)
{
    // A configuration without program 0: the piano part falls silent, and a warning names it.
    const std::string config = dir_.write("alt.cfg", "bank 0\n1 pad\n2 pluck\ndrumset 0\n36 kick\n38 snare\n");
    EXPECT_NE(render({"-c", config}), render({}));
    // Run without -q so that the warning is printed. The directory out1 exists already, made by
    // the renders in the line above.
    RenderRun with_config = run({"-c", config, "-o", path("out1"), song_});
    EXPECT_EQ(with_config.status, 0);
    EXPECT_NE(with_config.output.find("bank 0 program 0 -> silence"), std::string::npos) << with_config.output;

    std::filesystem::create_directory(path("ini-out"));
    std::filesystem::create_directory(path("cli-out"));
    write_ini("OutputPath=" + path("ini-out") + "\n");
    // No -o here, so the directory can only come from the settings file.
    ASSERT_EQ(run({"-q", song_}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(path("ini-out/song.wav")));
    // The settings file still names ini-out, so the file in cli-out shows that the option replaced
    // it.
    ASSERT_EQ(run({"-q", "--output-dir", path("cli-out"), song_}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(path("cli-out/song.wav")));
    write_ini();   // empty OutputPath: the current directory
    ASSERT_EQ(run({"-q", "song.mid"}).status, 0);
    // The earlier runs all wrote into subdirectories, so this file can only come from the last
    // one.
    EXPECT_TRUE(std::filesystem::exists(path("song.wav")));
}

struct BadCase {
    Args args;
    const char* says;   // the option and its range
};

TEST_F(RenderOptionsTest, BadValuesAreRefusedWithExitTwoAndOneLine)
{
    // The song is added after each row's arguments. That makes the second input in the rows where
    // "-" or song.mid is already one, and leaves the other rows with nothing wrong but the option.
    // Numeric limits are tried one step outside: 3999 and 192001 for 4000..192000.
    const BadCase cases[] = {
        {{"-r", "3999"}, "--rate: 3999 is outside 4000..192000"},
        {{"--rate", "192001"}, "--rate: 192001 is outside 4000..192000"},
        {{"-r", "44.1k"}, "--rate: '44.1k' is not an integer in 4000..192000"},
        {{"--voices", "0"}, "--voices: 0 is outside 1..128"},
        {{"--voices", "129"}, "--voices: 129 is outside 1..128"},
        {{"--volume", "-1"}, "--volume: -1 is outside 0..800"},
        {{"--volume", "801"}, "--volume: 801 is outside 0..800"},
        {{"--reverb-time", "251"}, "--reverb-time: 251 is outside 0..250"},
        {{"--reverb-volume", "101"}, "--reverb-volume: 101 is outside 0..100"},
        {{"--seed", "4294967296"}, "--seed: 4294967296 is outside 0..4294967295"},
        {{"--seed", "-1"}, "--seed: -1 is outside 0..4294967295"},
        {{"-j", "0"}, "--jobs: 0 is outside 1..256"},
        {{"--envelope-rate", "fast"}, "--envelope-rate: 'fast' is not an integer"},
        {{"--mode", "loud"}, "--mode: 'loud' is not one of basic, extended, general"},
        {{"--shard", "3/2"}, "--shard: '3/2' is not K/N with 1 <= K <= N"},
        {{"--shard", "2"}, "--shard: '2' is not K/N"},
        {{"--mono", "--stereo"}, "--mono excludes --stereo"},
        {{"--8bit", "--16bit"}, "--8bit excludes --16bit"},
        {{"--ini", "/nonexistent/x.ini"}, "--ini: cannot read '/nonexistent/x.ini'"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"--play", "-j", "2"}, "--play: cannot be combined with --jobs"},
        {{"--play", "--shard", "1/2"}, "--play: cannot be combined with --shard"},
        {{"--manifest", "m.jsonl", "--play"}, "--play: cannot be combined with --manifest"},
        {{"--play", "--skip-existing"}, "--play: cannot be combined with --skip-existing"},
        {{"--save"}, "--save: needs --play"},
        {{"--fail-on-underrun"}, "--fail-on-underrun: needs --play"},
        {{"--play", "--format", "flac"}, "--play: cannot be combined with --format"},
        {{"--play", "--midi-time"}, "--play: cannot be combined with --midi-time"},
        {{"--play", "--keep-extension"}, "--play: cannot be combined with --keep-extension"},
        {{"--play", "-"}, "--play: cannot play standard input (-), which gives the keys"},
        {{"--format", "aiff"}, "--format: 'aiff' is not one of wav, flac, ogg, opus, mp3"},
        {{"--format", "flac", "--quality", "1.5"}, "--quality: '1.5' is not a number in 0..1"},
        {{"--quality", "0.5"}, "--quality: a WAV file has no compression; give --format too"},
        {{"-o", "-", "--skip-existing"}, "--skip-existing: standard output (-o -) has no file to find"},
        {{"-o", "-", "--format", "ogg"}, "--format ogg: standard output (-o -) takes WAV or FLAC only"},
        {{"-o", "-", "song.mid"}, "-o -: standard output takes one input, 2 given"},
        {{"-"}, "-: standard input can only be the one input"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Args args = c.args;
        args.push_back(song_);
        // Looks at the first argument only, so a row that brings its own settings file must begin
        // with --ini.
        const bool names_its_ini = c.args[0] == "--ini";
        const RenderRun result = run(args, !names_its_ini);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        // The first line break is also the last character, so the message is exactly one line.
        // Empty output would pass too, as npos equals 0 - 1 in size_t, but the search above has
        // then already failed.
        EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
        EXPECT_FALSE(std::filesystem::exists(path("song.wav")));
    }
    const RenderRun nothing = run({});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_EQ(nothing.output, "orvastel-render: no input: name MIDI files, directories of them, or - for standard input "
                              "(see --help)\n");
    // Any integer is an envelope rate: it is brought into range, so the range is what it names.
    const RenderRun word = run({"--envelope-rate", "fast", "song.mid"});
    // Compares the whole line, where the table above looks only for its beginning.
    EXPECT_EQ(word.output, "orvastel-render: --envelope-rate: 'fast' is not an integer; one outside 1000..8820 is "
                           "brought into it\n");
    // Twenty digits do not fit a 64-bit integer, yet the value still counts as one below the range
    // and is raised to 1000, not refused.
    EXPECT_EQ(render({"--envelope-rate", "-99999999999999999999"}), render({"--envelope-rate", "1000"}));
}

TEST_F(RenderOptionsTest, HelpAndVersionExitZero)
{
    const RenderRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"--output-dir", "--patch-path", "--envelope-rate", "--manifest", "--shard", "--skip-existing",
                             "--play", "--save", "--format", "--quality", "--midi-time", "Examples:",
                             "orvastel-render -o - song.mid | sox", "Exit status: 0 when", "2 for a usage error"})
        EXPECT_NE(help.output.find(part), std::string::npos) << part;
    // One value per -P, shown once; --normalize says what it scales.
    EXPECT_NE(help.output.find("-P,--patch-path DIR  "), std::string::npos) << help.output;
    // Together with the two spaces after DIR above, this pins that no repeat mark follows the
    // value's name.
    EXPECT_EQ(help.output.find("DIR ..."), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Each patch sample scaled as it loads"), std::string::npos) << help.output;
    const RenderRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the version number open.
    EXPECT_EQ(version.output.rfind("orvastel-render ", 0), 0u) << version.output;
}

}  // namespace
