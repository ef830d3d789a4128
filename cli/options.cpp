/*
 * Turns the command line into RenderOptions and refuses combinations that cannot work. CLI11 does
 * the splitting: flags and lists go straight into the caller's options, while most values are
 * first held as text, which the small helpers turn into checked numbers. A helper that refuses a
 * value throws UsageError, so it has to be called inside parse_options' try block, where every
 * refusal becomes one message on standard error and status 2. The checks run in a fixed order,
 * because later ones read fields that earlier ones have filled in. A field whose option was not
 * given mostly keeps what the caller put there; the number of jobs is the exception.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/settings.h"
#include "app/version.h"
#include "orvastel/orvastel.h"
#include "instruments/patch_config.h"
#include "records/engine_state.h"

namespace {

// Thrown for a command line that CLI11 accepts but this program does not. The text starts with the
// option at fault and leaves out the program's name, which the catch block in parse_options puts
// in front.
struct UsageError {
    std::string text;
};

// The whole text must be a decimal integer (an optional sign, then digits).
std::optional<int64_t> parse_integer(const std::string& text)
{
    int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over here.
    if (begin != end && *begin == '+')
        ++begin;
    const auto [at, error] = std::from_chars(begin, end, value);
    // Stopping short of the end means trailing characters: "12x" is refused, not read as 12. Empty
    // text, a lone sign and a number too large for 64 bits give no value either.
    if (error != std::errc() || at != end || begin == end)
        return std::nullopt;
    return value;
}

// Both ends of the range are allowed. Callers narrow the result to 32 bits without a further
// check, so the bounds they pass must fit the type they cast to.
int64_t ranged(const char* option, const std::string& text, int64_t low, int64_t high)
{
    const std::optional<int64_t> value = parse_integer(text);
    const std::string range = std::to_string(low) + ".." + std::to_string(high);
    // A number too long for 64 bits also ends here, since parse_integer gives no value for it; one
    // that fits but lies outside the range gets the other message.
    if (!value)
        throw UsageError{std::string(option) + ": '" + text + "' is not an integer in " + range};
    if (*value < low || *value > high)
        throw UsageError{std::string(option) + ": " + text + " is outside " + range};
    return *value;
}

// A text of exactly the longest length passes. Callers pass one less than the size constant of the
// setting.
void check_length(const char* option, const std::string& text, size_t longest)
{
    if (text.size() > longest)
        throw UsageError{std::string(option) + ": longer than " + std::to_string(longest) + " characters"};
}

// Any integer is taken and brought into the range the dialog allows, as it does.
int32_t envelope_entry(const std::string& text)
{
    const std::optional<int64_t> value = parse_integer(text);
    // Clamping comes before the cast, so the narrowing cannot lose anything: 500 gives 1000 and
    // 44100 gives 8820.
    if (value)
        return static_cast<int32_t>(std::clamp<int64_t>(*value, 1000, 8820));
    // Reached when parse_integer gave no value, which is either a number too large or no number at
    // all. Only digits after an optional sign means too large. The size test keeps out empty text
    // and a lone sign, in which the search also finds nothing wrong.
    const bool digits = text.find_first_not_of("0123456789", text[0] == '-' || text[0] == '+' ? 1 : 0) == std::string::npos &&
                        text.size() > 1;
    // The sign alone picks the end of the range: twenty nines give 8820, and the same with a minus
    // gives 1000.
    if (digits)   // more digits than a 64-bit number holds
        return text[0] == '-' ? 1000 : 8820;
    throw UsageError{"--envelope-rate: '" + text + "' is not an integer; one outside 1000..8820 is brought into it"};
}

// hardware_concurrency may return 0 when the count is not known, and one job is then used. The cap
// of 256 is the same upper limit that --jobs has.
int32_t processor_count()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int32_t>(std::min(n, 256u));
}

}  // namespace

// Returns -1 when the program should go on, otherwise the exit status to end with: 0 after help or
// the version, 2 after a usage error. After a 2 the options may be partly filled in, since fields
// are set as the checks proceed.
int parse_options(int argc, char** argv, RenderOptions& options)
{
    CLI::App app{"Renders Standard MIDI Files into WAV files with GF1 patches.", "orvastel-render"};
    app.set_version_flag("--version", std::string("orvastel-render ") + PROGRAM_RELEASE);
    app.get_formatter()->column_width(30);

    // Values are taken as text so that the checks below can word their own messages with the
    // allowed range. Whether an option was given is asked of its CLI11 handle, not of the text, so
    // an empty value still counts as given and gets checked.
    std::string output_dir, config, rate, envelope_rate, voices, volume, reverb_time, reverb_volume;
    std::string mode, default_instrument, seed, jobs, ini, manifest, shard, format, quality, max_seconds;
    bool mono = false, stereo = false, eight = false, sixteen = false;

    auto* o_output = app.add_option("-o,--output-dir", output_dir, "Directory of the outputs, created as needed, or - for standard output (default: the INI's OutputPath, else the current directory)")->type_name("DIR");
    auto* o_config = app.add_option("-c,--config", config, "Patch configuration file (PatchConfig)")->type_name("FILE");
    // Each -P takes exactly one value. A list option would otherwise go on collecting, and in "-P
    // patches song.mid" the song would become a second patch directory. TakeAll keeps the values
    // of repeated -P options.
    app.add_option("-P,--patch-path", options.patch_paths, "Patch directory, after the INI's PatchPath; repeatable, the last is searched first")
        ->allow_extra_args(false)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("DIR");
    auto* o_rate = app.add_option("-r,--rate", rate, "Sample rate in Hz, 4000..192000")->type_name("HZ");
    auto* f_mono = app.add_flag("--mono", mono, "One channel");
    auto* f_stereo = app.add_flag("--stereo", stereo, "Two channels");
    auto* f_eight = app.add_flag("--8bit", eight, "8-bit unsigned samples");
    auto* f_sixteen = app.add_flag("--16bit", sixteen, "16-bit signed samples");
    // Giving both flags of a pair makes app.parse throw a ParseError, so the code after it can
    // count on at most one of them being set.
    f_mono->excludes(f_stereo);
    f_eight->excludes(f_sixteen);
    auto* o_envelope = app.add_option("--envelope-rate", envelope_rate, "Envelope updates per second, brought to 1000..8820 and a whole divisor of the rate")->type_name("HZ");
    auto* o_voices = app.add_option("--voices", voices, "Voices, 1..128")->type_name("N");
    auto* o_volume = app.add_option("--volume", volume, "Output level in percent, 0..800")->type_name("PERCENT");
    app.add_flag("--reverb", options.reverb, "Reverb on");
    auto* o_reverb_time = app.add_option("--reverb-time", reverb_time, "Reverb time, 0..250")->type_name("T");
    auto* o_reverb_volume = app.add_option("--reverb-volume", reverb_volume, "Reverb volume in percent, 0..100")->type_name("V");
    app.add_flag("--fast-attack", options.fast_attack, "Envelope attack stages twice as fast");
    app.add_flag("--sustain", options.sustain, "Envelope decay and release stages half as fast");
    app.add_flag("--normalize", options.normalize, "Each patch sample scaled as it loads so that its peak is full scale (a patch-loading option; the output's loudness is not measured)");
    auto* o_mode = app.add_option("--mode", mode, "MIDI mode: basic (channels 11-16, drums on 16), extended (channels 1-10), general (all)")->type_name("MODE");
    auto* o_default = app.add_option("--default-instrument", default_instrument, "Patch that every melodic channel plays (DefaultInst)")->type_name("NAME");
    auto* o_seed = app.add_option("--seed", seed, "Random state before each file, 0..4294967295 (default 0)")->type_name("N");
    auto* o_jobs = app.add_option("-j,--jobs", jobs, "Files rendered in parallel (default: the number of processors)")->type_name("N");
    app.add_flag("-q,--quiet", options.quiet, "No progress, warnings or summary");
    auto* o_ini = app.add_option("--ini", ini, "Settings file to read instead of Orvastel.ini")->type_name("FILE");
    auto* o_manifest = app.add_option("--manifest", manifest, "Append one JSON line per file to this file, its folders created as needed")->type_name("FILE");
    auto* o_shard = app.add_option("--shard", shard, "Render only part K of N of the sorted file list (1 <= K <= N)")->type_name("K/N");
    app.add_flag("--skip-existing", options.skip_existing, "Leave files whose output exists");
    app.add_flag("--play", options.play, "Play through the audio device instead (the [winaudio] format); keys on a terminal");
    auto* f_save = app.add_flag("--save", options.save, "With --play: also write each song's WAV file");
    auto* f_underrun = app.add_flag("--fail-on-underrun", options.fail_on_underrun,
                                    "With --play: exit status 1 when the device ran out of sound in a song");
    app.add_flag("--midi-time", options.midi_time, "Start each output at the MIDI file's time 0, not at its first note");
    app.add_flag("--exact-timing", options.exact_timing, "Place each event at its exact time through the tempo map, never more than a sample off (other bytes than the default, whose times drift early)");
    app.add_flag("--keep-extension", options.keep_extension, "Name outputs after the whole input name (song.mid.wav, song.kar.wav), so that inputs differing only in extension all render");
    auto* o_max_seconds = app.add_option("--max-seconds", max_seconds, "End each output after this many seconds of audio (a whole file; the manifest says it was cut)")->type_name("S");
    auto* f_trim = app.add_flag("--trim-silence", options.trim_silence, "End each output at its last sound, without the digital silence after it");
    auto* f_list = app.add_flag("--list", options.list, "Render nothing: tell each input's output, length and missing instruments, and the refusals (with --manifest, as lines with result \"listed\")");
    auto* o_format = app.add_option("-f,--format", format, "Output format: wav (default), flac, ogg (Vorbis), opus, mp3")->type_name("FORMAT");
    auto* o_quality = app.add_option("--quality", quality, "libsndfile's compression level, 0 (best sound, largest file) to 1 (smallest); default flac 0.5, ogg 0.6, opus 0.8, mp3 0.4")->type_name("Q");
    app.add_option("FILE", options.files, "MIDI files, directories searched for them, or - for standard input")->type_name("FILE");
    app.footer(R"(Examples:
  orvastel-render song.mid                     song.wav in the current directory
  orvastel-render -o wav -f flac midi/         every MIDI file under midi/ into the same tree under wav/
  orvastel-render -o - song.mid | sox - song.mp3
  curl -s URL | orvastel-render -o out -       out/stdin.wav
  orvastel-render --midi-time --manifest m.jsonl -o wav --skip-existing midi/

Exit status: 0 when every file rendered or was skipped; 1 when any failed (or a
directory could not be searched or held no MIDI file, a manifest line was not written,
or standard output was closed); 2 for a usage error;
128 + the signal after a stop by SIGINT, SIGTERM or SIGHUP (130, 143, 129).)");

    try {
        // Help and version leave from here as exceptions, before any check below, so --help works
        // without an input file.
        app.parse(argc, argv);
        if (options.files.empty())
            throw UsageError{"no input: name MIDI files, directories of them, or - for standard input (see --help)"};
        if (options.play && std::find(options.files.begin(), options.files.end(), "-") != options.files.end())
            throw UsageError{"--play: cannot play standard input (-), which gives the keys"};
        if (*o_output) {
            check_length("--output-dir", output_dir, SETTING_PATH_SIZE - 1);
            options.output_dir = output_dir;
        }
        if (*o_config) {
            check_length("--config", config, SETTING_PATH_SIZE - 1);
            options.config = config;
        }
        if (*o_rate)
            options.rate = static_cast<int32_t>(ranged("--rate", rate, 4000, 192000));
        // With --stereo alone, mono is false, and that is stored to override what was there. With
        // neither flag the field is left alone. The sample size below works the same way.
        if (mono || stereo)
            options.mono = mono;
        if (eight || sixteen)
            options.sixteen_bit = sixteen;
        if (*o_envelope)
            options.envelope_rate = envelope_entry(envelope_rate);
        if (*o_voices)
            options.voices = static_cast<int32_t>(ranged("--voices", voices, 1, 128));
        if (*o_volume)
            options.volume = static_cast<int32_t>(ranged("--volume", volume, 0, 800));
        if (*o_reverb_time)
            options.reverb_time = static_cast<int32_t>(ranged("--reverb-time", reverb_time, 0, 250));
        if (*o_reverb_volume)
            options.reverb_volume = static_cast<int32_t>(ranged("--reverb-volume", reverb_volume, 0, 100));
        if (*o_mode) {
            // Names must match exactly, including case. A mode stands for two settings, the
            // ignored channels and the drum channel, which are set together.
            const auto named = std::find_if(MIDI_MODES.begin(), MIDI_MODES.end(),
                                            [&](const MidiMode& m) { return mode == m.name; });
            if (named == MIDI_MODES.end())
                throw UsageError{"--mode: '" + mode + "' is not one of basic, extended, general"};
            options.ignored_channels = named->ignored_channels;
            options.drum_channel = named->drum_channel;
        }
        if (*o_default) {
            check_length("--default-instrument", default_instrument, DEFAULT_INSTRUMENT_NAME_SIZE - 1);
            options.default_instrument = default_instrument;
        }
        if (*o_seed)
            options.seed = static_cast<uint32_t>(ranged("--seed", seed, 0, UINT32_MAX));
        // Unlike the other values this one is set even when the option is absent, to the processor
        // count.
        options.jobs = *o_jobs ? static_cast<int32_t>(ranged("--jobs", jobs, 1, 256)) : processor_count();
        if (*o_ini) {
            if (::access(ini.c_str(), R_OK) != 0)
                throw UsageError{"--ini: cannot read '" + ini + "'"};
            options.ini = ini;
        }
        if (*o_manifest)
            options.manifest = manifest;
        if (*o_format) {
            // A negative result marks an unknown name. This has to come before the --quality and
            // standard output checks, which read options.format.
            options.format = orvastel::format_by_name(format);
            if (options.format < 0)
                throw UsageError{"--format: '" + format + "' is not one of wav, flac, ogg, opus, mp3"};
        }
        if (*o_quality) {
            char* end = nullptr;
            const double q = std::strtod(quality.c_str(), &end);
            // Empty text needs its own test, since strtod's end pointer would then equal the end
            // of the text and the value would be 0. The range is written as a negated condition
            // because strtod accepts "nan", for which every comparison is false; this way it is
            // refused.
            if (quality.empty() || end != quality.c_str() + quality.size() || !(q >= 0.0 && q <= 1.0))
                throw UsageError{"--quality: '" + quality + "' is not a number in 0..1"};
            if (options.format == orvastel::FORMAT_WAV)
                throw UsageError{"--quality: a WAV file has no compression; give --format too"};
            options.quality = q;
        }
        if (*o_max_seconds) {
            char* end = nullptr;
            const double limit = std::strtod(max_seconds.c_str(), &end);
            // A day of audio is past what a WAV file can hold at any rate the renderer takes.
            if (max_seconds.empty() || end != max_seconds.c_str() + max_seconds.size() || !(limit > 0.0 && limit <= 86400.0))
                throw UsageError{"--max-seconds: '" + max_seconds + "' is not a number of seconds in 0..86400 (above 0)"};
            // Zero is refused and 86400 is accepted. The same negated test above keeps out "nan",
            // and "inf" fails the upper limit.
            options.max_seconds = limit;
        }
        // Asked only now because the answer is taken from options, which must already hold the
        // output directory and the format.
        if (writes_to_stdout(options)) {
            if (options.skip_existing)
                throw UsageError{"--skip-existing: standard output (-o -) has no file to find"};
            if (options.format != orvastel::FORMAT_WAV && options.format != orvastel::FORMAT_FLAC)
                throw UsageError{"--format " + format + ": standard output (-o -) takes WAV or FLAC only"};
            if (options.files.size() > 1)
                throw UsageError{"-o -: standard output takes one input, " + std::to_string(options.files.size()) + " given"};
        }
        // Applies to outputs in files as well; two "-" are refused too, as there is only one
        // standard input.
        if (options.files.size() > 1 && std::find(options.files.begin(), options.files.end(), "-") != options.files.end())
            throw UsageError{"-: standard input can only be the one input"};
        if (*o_shard) {
            const size_t slash = shard.find('/');
            // "2/4" gives k = 2 and n = 4. Without a slash the whole text is read as k and n stays
            // empty, which is refused below; "1/2/3" fails because "2/3" is not an integer.
            const std::optional<int64_t> k = parse_integer(shard.substr(0, slash));
            const std::optional<int64_t> n =
                slash == std::string::npos ? std::nullopt : parse_integer(shard.substr(slash + 1));
            // The two emptiness tests must come first, as the rest dereferences the values. n is
            // held to the 32-bit maximum and k to n, so both casts below fit. The stored index
            // counts from 1.
            if (!k || !n || *n < 1 || *n > INT32_MAX || *k < 1 || *k > *n)
                throw UsageError{"--shard: '" + shard + "' is not K/N with 1 <= K <= N"};
            options.shard_index = static_cast<int32_t>(*k);
            options.shard_count = static_cast<int32_t>(*n);
        }
        if (options.play) {
            // One song at a time, in the order given: nothing of a batch applies.
            const std::pair<bool, const char*> batch_only[] = {
                {o_jobs->count() > 0, "--jobs"}, {o_shard->count() > 0, "--shard"}, {o_manifest->count() > 0, "--manifest"},
                {options.skip_existing, "--skip-existing"}, {o_format->count() > 0, "--format"},
                {o_quality->count() > 0, "--quality"}, {options.midi_time, "--midi-time"},
                {options.keep_extension, "--keep-extension"},
                {writes_to_stdout(options), "-o -"}, {o_max_seconds->count() > 0, "--max-seconds"},
                {f_trim->count() > 0, "--trim-silence"}, {f_list->count() > 0, "--list"}};
            // The first entry that applies is the one named, in table order. What counts for most
            // entries is that the option was given, not its value: --format wav is refused with
            // --play although WAV is the default.
            for (const auto& [given, name] : batch_only)
                if (given)
                    throw UsageError{std::string("--play: cannot be combined with ") + name};
        } else if (*f_save) {
            throw UsageError{"--save: needs --play"};
        } else if (*f_underrun) {
            throw UsageError{"--fail-on-underrun: needs --play"};
        }
    } catch (const CLI::CallForHelp& e) {
        // CLI11 derives the help and version exceptions from ParseError, so they must be caught
        // before it, or asking for help would end as a usage error. app.exit prints the text and
        // returns 0.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit is not used here because it would return CLI11's own error codes, while a usage
        // error has to end with 2.
        std::fprintf(stderr, "orvastel-render: %s (see --help)\n", e.what());
        return 2;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "orvastel-render: %s\n", e.text.c_str());
        return 2;
    }
    // No exit status is negative, so the caller can tell this from a finished run.
    return -1;
}
