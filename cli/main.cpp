// orvastel-render: renders MIDI files into WAV files from the command line, with the
// desktop program's settings (read only) and options that override them for the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <map>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/setup_dialogs.h"
#include "app/shell_engine.h"
#include "app/version.h"
#include "cli/display.h"
#include "output/encoders.h"
#include "cli/inputs.h"
#include "cli/manifest.h"
#include "cli/options.h"
#include "output/partial_file.h"
#include "cli/player.h"
#include "cli/session.h"
#include "cli/worker_pool.h"
#include "orvastel/orvastel.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "output/engine_setup.h"
#include "output/wav_driver.h"
#include "platform/stop_signals.h"
#include "midi/midi_event.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"

namespace {

RenderOptions options;
std::vector<Job> jobs;
bool any_failed = false;

// The start-up's lines wait until it is known whether the run can go on: a patch
// configuration that cannot be used is then told once, in full, instead.
std::vector<std::string> held_lines;
void hold_line(const char* text) { held_lines.push_back(text); }
void drop_progress(int32_t, int32_t, int32_t) {}

// A compressed format without libsndfile: said once a run, before the first check
// of a format that it would fail.
void tell_missing_encoders(int32_t format)
{
    static bool told = false;
    if (format == orvastel::FORMAT_WAV || told)
        return;
    if (const char* why = orvastel::encoder_library_missing()) {
        std::fprintf(stderr, "orvastel-render: %s\n", why);
        told = true;
    }
}

// After PatchPath is added, before the configuration file is read.
void apply_patch_options(void*)
{
    Engine& engine = shell_engine();
    if (options.config)
        store_setting(patch_config, *options.config);
    for (const std::string& directory : options.patch_paths) {
        struct stat status;
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            held_lines.push_back("orvastel-render: warning: -P " + directory + ": no such directory");
        add_patch_path(engine, directory.c_str());
    }
}

// Where the patch configuration was looked for, for the message that it was not found.
std::string searched_places()
{
    Engine& engine = shell_engine();
    std::string places = "as given";
    if (patch_config[0] != '/') {
        for (const PatchPath* p = engine.patch_path_list; p != nullptr; p = p->next)
            places += std::string(", in ") + p->directory;
    }
    return places;
}

// 0 when the settings can render; else the exit status after one message.
int check_startup()
{
    Engine& engine = shell_engine();
    // Lines are muted during start-up; an unreadable settings file is said first, since
    // everything after it ran on the defaults.
    if (!ini_read_failure.empty())
        display_line(("orvastel-render: " + ini_read_failure).c_str());
    if (patch_config_result != 0) {
        const PatchConfigFailure& f = engine.patch_config_failure;
        std::string text = "orvastel-render: patch configuration ";
        if (patch_config_result == -1)
            text += std::string(patch_config) + ": not found (looked for " + searched_places() + ")";
        else if (f.line > 0)
            text += std::string(f.path) + ": line " + std::to_string(f.line) + ": " +
                    patch_config_error_text(f.error) + " (erc " + std::to_string(f.error) + ")";
        else
            text += std::string(f.path) + ": " + patch_config_read_error_text(f.system_error);
        display_line(text.c_str());
        return 2;
    }
    for (const std::string& line : held_lines)
        display_line(line.c_str());
    if (engine.default_instrument_name[0] != '\0' && engine.default_instrument == nullptr) {
        if (options.default_instrument) {
            display_line(("orvastel-render: --default-instrument " + *options.default_instrument +
                          ": the patch did not load").c_str());
            return 2;
        }
        display_line((std::string("orvastel-render: warning: the default instrument ") + engine.default_instrument_name +
                      " did not load; each channel plays its own program").c_str());
    }
    return 0;
}

// After the INI file is read, before the default instrument loads.
void apply_setting_options(void*)
{
    Engine& engine = shell_engine();
    OutputDriver& driver = options.play ? engine.wave_out_driver : engine.wav_file_driver;
    if (options.rate)
        driver.rate = *options.rate;
    if (options.mono)
        driver.encoding = *options.mono ? driver.encoding | ENCODING_MONO : driver.encoding & ~ENCODING_MONO;
    if (options.sixteen_bit)
        driver.encoding = *options.sixteen_bit ? driver.encoding | ENCODING_16BIT : driver.encoding & ~ENCODING_16BIT;
    if (!options.rate && !options.play) {
        const double quality = options.quality.value_or(orvastel::format_info(options.format)->default_quality);
        if (options.format == orvastel::FORMAT_OPUS)
            tell_missing_encoders(options.format);   // only Opus is tried here
        const int32_t rate = orvastel::rate_without_choice(options.format, driver.rate, output_channels(driver.encoding), quality);
        if (rate != driver.rate && !options.quiet)
            held_lines.push_back("orvastel-render: --format " + std::string(orvastel::format_info(options.format)->name) + ": " +
                                 std::to_string(rate) + " Hz, as it cannot be written at " + std::to_string(driver.rate) +
                                 " Hz (--rate chooses)");
        driver.rate = rate;
    }
    if (options.envelope_rate)
        driver.envelope_rate = dialog_envelope_rate(driver.rate, *options.envelope_rate);
    else if (driver.envelope_rate > driver.rate)
        driver.envelope_rate = driver.rate;   // the INI's value may not suit a rate from -r
    if (options.voices)
        driver.polyphony = *options.voices;
    if (options.volume)
        engine.output_level_percent = *options.volume;
    if (options.reverb)
        engine.effects = 1;
    if (options.reverb_time)
        engine.reverb_time = *options.reverb_time;
    if (options.reverb_volume)
        engine.reverb_volume = *options.reverb_volume;
    if (options.fast_attack)
        engine.fast_attack = 1;
    if (options.sustain)
        engine.sustain_setting = 1;
    if (options.normalize)
        engine.normalize = 1;
    if (options.exact_timing)
        engine.exact_timing = true;
    if (options.output_dir && !writes_to_stdout(options))
        store_setting(output_path, *options.output_dir);
    if (options.default_instrument)
        store_setting(engine.default_instrument_name, *options.default_instrument);
}

void pool_line(void*, const char* text) { display_line(text); }
void pool_progress(void*, int32_t index, int32_t current, int32_t total) { display_progress(index, current, total); }
void pool_tick(void*) { display_tick(); }

void file_started(void*, int32_t index)
{
    Engine& engine = shell_engine();
    display_file_started(index, jobs[index].input.c_str(), engine.wav_file_driver.rate);
}

void file_finished(void*, const FileReport& report)
{
    if (file_status_failed(report.result.status))
        any_failed = true;
    const Job& job = jobs[report.result.index];
    display_file_finished(job, report);
    // A file never started has no line: a rerun that resumes from the manifest renders it.
    if (report.result.status != FILE_NOT_STARTED && !write_manifest_line(job, report))
        any_failed = true;
}

// A file the run does not render: skipped, or refused before it started.
void finish_unrendered(int32_t index, int32_t status, const std::string& line = "")
{
    Engine& engine = shell_engine();
    FileReport report{};
    report.result.index = index;
    report.result.status = status;
    report.result.rate = engine.wav_file_driver.rate;
    // The line names the input first; the reason is what follows it.
    const std::string prefix = jobs[index].input + ": ";
    if (file_status_failed(status))
        set_reason(report.result, line.starts_with(prefix) ? line.substr(prefix.size()) : line);
    file_finished(nullptr, report);
}

// The MIDI mode by its name, as --mode and the setup dialog give them.
std::string mode_name(const Engine& engine)
{
    for (const MidiMode& mode : MIDI_MODES)
        if (mode.ignored_channels == engine.ignored_channels && mode.drum_channel == engine.drum_channel)
            return mode.name;
    return "channels " + std::to_string(engine.ignored_channels) + ", drums " + std::to_string(engine.drum_channel + 1);
}

// Everything the run's outputs share, from the settings as the start-up left them.
ManifestRun manifest_run(const RenderOptions& options)
{
    const Engine& engine = shell_engine();
    const OutputDriver& wav = engine.wav_file_driver;
    ManifestRun run;
    run.rate = wav.rate;
    run.channels = output_channels(wav.encoding);
    run.bits = output_sample_bytes(wav.encoding) * 8;
    run.seed = options.seed;
    run.midi_time = options.midi_time;
    run.exact_timing = options.exact_timing;
    run.patch_config = engine.patch_config_failure.path;
    if (!run.patch_config.empty())
        run.patch_config_sha256 = file_sha256(run.patch_config);
    run.voices = wav.polyphony;
    run.envelope_rate = wav.envelope_rate;
    run.volume = engine.output_level_percent;
    run.reverb = engine.effects != 0;
    run.reverb_time = engine.reverb_time;
    run.reverb_volume = engine.reverb_volume;
    run.fast_attack = engine.fast_attack != 0;
    run.sustain = engine.sustain_setting != 0;
    run.normalize = engine.normalize != 0;
    run.mode = mode_name(engine);
    run.default_instrument = engine.default_program == -1 ? engine.default_instrument_name : "";
    return run;
}

// The settings the start-up left, for the player's own engine.
PlayerSetup player_setup()
{
    const Engine& engine = shell_engine();
    const OutputDriver& device = engine.wave_out_driver;
    PlayerSetup setup;
    orvastel::Settings& s = setup.settings;
    s.play_rate = device.rate;
    s.stereo = (device.encoding & ENCODING_MONO) == 0;
    s.sixteen_bit = (device.encoding & ENCODING_16BIT) != 0;
    s.envelope_rate = device.envelope_rate;
    s.polyphony = device.polyphony;
    s.volume = engine.output_level_percent;
    s.effects = engine.effects != 0;
    s.reverb_time = engine.reverb_time;
    s.reverb_vol = engine.reverb_volume;
    s.fast_attack = engine.fast_attack != 0;
    s.sustain = engine.sustain_setting != 0;
    s.normalize = engine.normalize != 0;
    s.seed = options.seed;
    s.exact_timing = engine.exact_timing;
    for (size_t i = 0; i < MIDI_MODES.size(); ++i)
        if (MIDI_MODES[i].ignored_channels == engine.ignored_channels && MIDI_MODES[i].drum_channel == engine.drum_channel)
            s.midi_mode = static_cast<int32_t>(i);
    // One that did not load was told: each channel plays its own program.
    s.default_instrument = engine.default_program == -1 ? engine.default_instrument_name : "";
    setup.buffers = device.buffer_count;
    for (const PatchPath* p = engine.patch_path_list; p != nullptr; p = p->next)
        setup.patch_paths.insert(setup.patch_paths.begin(), p->directory);   // the list is newest first
    setup.patch_config = patch_config;
    setup.output_dir = output_path;
    return setup;
}

// The whole list by name: what shards split, and the order that decides which of two
// files for one output renders, so that every shard decides alike.
std::vector<int32_t> sorted_files()
{
    std::vector<int32_t> sorted(jobs.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::stable_sort(sorted.begin(), sorted.end(), [](int32_t a, int32_t b) { return jobs[a].input < jobs[b].input; });
    return sorted;
}

// The part of the list this shard renders: every N-th file of the sorted list.
std::vector<int32_t> shard_files(const std::vector<int32_t>& sorted)
{
    std::vector<int32_t> chosen;
    for (size_t position = 0; position < sorted.size(); ++position) {
        if (static_cast<int32_t>(position % static_cast<size_t>(options.shard_count)) == options.shard_index - 1)
            chosen.push_back(sorted[position]);
    }
    std::sort(chosen.begin(), chosen.end());   // rendered in the order given
    return chosen;
}

// Two names of one WAV file compare equal, whether they exist yet or not.
std::string output_key(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
}

// A file as the system knows it, whatever name (link, relative path) reaches it.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

struct Refusal {
    int32_t status = FILE_RENDERED;   // FILE_RENDERED: nothing stands in the way
    std::string text;
};

// What keeps each file of the whole list from rendering, decided before sharding so that
// every shard refuses the same files: a WAV file (or its .part file) that is one of the
// inputs, or a WAV file that a file earlier in sorted order renders.
std::vector<Refusal> refusals(const std::vector<int32_t>& sorted)
{
    std::map<FileId, int32_t> inputs;   // -> the first file of the list that reads it
    for (const int32_t index : sorted) {
        if (const auto id = jobs[index].source == "-" ? std::nullopt : file_id(jobs[index].source))
            inputs.emplace(*id, index);
    }
    std::vector<Refusal> refused(jobs.size());
    std::map<std::string, int32_t> writers;   // WAV file -> the file that renders it
    for (const int32_t index : sorted) {
        const Job& job = jobs[index];
        if (job.output == "-")
            continue;   // standard output: the one job, and no file
        for (const std::string& written : {job.output, partial_name(job.output)}) {
            const auto id = file_id(written);
            const auto read = id ? inputs.find(*id) : inputs.end();
            if (read != inputs.end() && refused[index].status == FILE_RENDERED) {
                const std::string& input = jobs[read->second].input;
                refused[index] = {FILE_OVERWRITES_INPUT,
                                  job.input + ": not rendered: its output " + written + " would overwrite " +
                                      (input == job.input ? std::string("the input itself") : "the input " + input)};
            }
        }
        if (refused[index].status != FILE_RENDERED)
            continue;
        const auto [at, first] = writers.emplace(output_key(job.output), index);
        if (!first)
            refused[index] = {FILE_DUPLICATE_OUTPUT,
                              job.input + ": " + jobs[at->second].input + " already renders into " + job.output};
    }
    return refused;
}

// The most standard input may hold: room for more events than the engine counts (the
// limit behind "MIDI file too long") at two bytes each, a delta and one data byte under
// running status, so that no song it could play is refused and no endless stream is kept.
constexpr int64_t STDIN_MIDI_LIMIT = 2 * static_cast<int64_t>(INT32_MAX / sizeof(MidiEvent));

// Why standard input is not rendered, once its first bytes or its length tell.
Refusal stdin_refusal;

// Whether `head`, the first bytes of the input, can begin a MIDI file as the reader
// takes one (bare, or in a RIFF container with its header at byte 20); -1 while too few
// have come to tell and more may come.
int midi_header_verdict(const std::string& head, bool at_end)
{
    const size_t at = head.compare(0, 4, "RIFF") == 0 ? 20 : 0;
    if (head.size() < at + 8)
        return at_end || (head.size() >= 4 && head.compare(0, 4, "RIFF") != 0 && head.compare(0, 4, "MThd") != 0) ? 0 : -1;
    const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(head[at + 4])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>(head[at + 5])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(head[at + 6])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(head[at + 7]));
    return head.compare(at, 4, "MThd") == 0 && length >= 6 ? 1 : 0;
}

// Reads standard input once into memory, which the workers inherit and render from; 0,
// or the exit status after one message. Input that is no MIDI file by its first bytes,
// or longer than any, is refused (stdin_refusal) as soon as that shows, and standard
// input is closed so that the writer learns it at once.
int read_standard_input(std::string& song)
{
    if (::isatty(STDIN_FILENO) == 1) {
        std::fprintf(stderr, "orvastel-render: -: standard input is a terminal; pipe a MIDI file into it\n");
        return 2;
    }
    static char buffer[1 << 16];
    std::string head;
    int verdict = -1;
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR && !stop_requested())
            continue;
        if (got < 0) {
            std::fprintf(stderr, "orvastel-render: -: %s\n", std::strerror(errno));
            return stop_requested() ? 128 + stop_signal() : 1;
        }
        if (verdict < 0) {
            head.append(buffer, static_cast<size_t>(std::min<ssize_t>(got, 64 - static_cast<ssize_t>(head.size()))));
            verdict = midi_header_verdict(head, got == 0);
        }
        if (verdict == 0)
            stdin_refusal = {FILE_NOT_MIDI, std::string("-: ") + file_status_text(FILE_NOT_MIDI)};
        else if (total + got > STDIN_MIDI_LIMIT)
            stdin_refusal = {FILE_MIDI_TOO_LONG, std::string("-: ") + file_status_text(FILE_MIDI_TOO_LONG)};
        if (stdin_refusal.status != FILE_RENDERED || got == 0)
            break;
        try {
            song.append(buffer, static_cast<size_t>(got));
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "orvastel-render: -: %s\n", std::strerror(ENOMEM));
            return 1;
        }
        total += got;
    }
    if (stdin_refusal.status != FILE_RENDERED) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        } else {
            ::close(STDIN_FILENO);
        }
    }
    return 0;
}

// The output format at the rate and channels of the settings; 0, or 2 after a message
// naming what can be written.
int check_format()
{
    Engine& engine = shell_engine();
    const int32_t format = options.format;
    const orvastel::FormatInfo info = *orvastel::format_info(format);
    const double quality = options.quality.value_or(info.default_quality);
    const int32_t channels = output_channels(engine.wav_file_driver.encoding);
    const int32_t rate = engine.wav_file_driver.rate;
    set_encoder_format(engine, format, quality);
    set_output_choice(format, writes_to_stdout(options));
    tell_missing_encoders(format);
    if (orvastel::format_writable(format, rate, channels, quality))
        return 0;
    std::string text = std::string("orvastel-render: --format ") + info.name + " cannot be written at " +
                       std::to_string(rate) + " Hz " + (channels == 1 ? "mono" : "stereo");
    if (options.quality && orvastel::format_writable(format, rate, channels, info.default_quality)) {
        char qualities[96];
        std::snprintf(qualities, sizeof qualities, " with --quality %g; it can with its default %g", *options.quality,
                      info.default_quality);
        text += qualities;
    } else {
        const std::vector<int32_t> rates = orvastel::writable_rates(format, channels, quality);
        text += rates.empty() ? "; it cannot be written at all here" : "; it can at";
        for (size_t i = 0; i < rates.size(); ++i)
            text += (i == 0 ? " " : ", ") + std::to_string(rates[i]);
        text += rates.empty() ? "" : " Hz (--rate)";
    }
    display_line(text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The run's one engine (each worker process renders with its own copy); the shell's
    // start-up and settings reach it as the desktop program's do.
    const EngineHandle engine_owner = create_engine();
    lend_engine_to_shell(engine_owner.get());
    Engine& engine = *engine_owner;
    if (const int status = parse_options(argc, argv, options); status >= 0)
        return status;

    // Before anything that takes time (standard input, the patch set), so that a stop
    // during start-up ends the run at once.
    install_stop_signals();
    std::signal(SIGPIPE, SIG_IGN);   // a closed output is a failed write, told by its error
    const bool to_stdout = writes_to_stdout(options);
    if (to_stdout && ::isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "orvastel-render: -o -: standard output is a terminal; pipe it into a program or a file\n");
        return 2;
    }
    std::string stdin_song;
    if (std::find(options.files.begin(), options.files.end(), "-") != options.files.end()) {
        if (const int status = read_standard_input(stdin_song); status != 0)
            return status;
        set_standard_input(std::move(stdin_song));
    }
    set_session_sinks({.line = display_line, .progress = display_progress});
    install_message_hooks();
    engine.encoder.software = std::string("orvastel-render ") + PROGRAM_RELEASE;

    // Renders go to files, --play to the device: that driver is current before anything
    // is prepared for its format.
    set_current_output(engine, options.play ? &engine.wave_out_driver : &engine.wav_file_driver);
    StartupOptions startup;
    startup.read_only = true;
    startup.before_patch_config = apply_patch_options;
    startup.after_settings = apply_setting_options;
    startup.ini_file = options.ini ? options.ini->c_str() : nullptr;
    set_session_sinks({.line = hold_line, .progress = drop_progress});
    configure_at_startup(session_startup_hooks(), startup);
    set_session_sinks({.line = display_line, .progress = display_progress});
    // A load cut short by a stop fails as a bad configuration would: the stop is the news.
    if (stop_requested())
        return 128 + stop_signal();
    if (const int status = check_startup(); status != 0)
        return status;
    if (const int status = check_format(); status != 0)
        return status;
    if (options.ignored_channels) {
        engine.ignored_channels = *options.ignored_channels;
        engine.drum_channel = options.drum_channel;
    }
    if (options.play)
        return run_player(options, player_setup());

    set_hash_wanted(options.manifest.has_value());   // only the manifest shows the hash
    set_skip_existing(options.skip_existing);
    set_manifest_format(options.format);
    set_midi_time(options.midi_time);
    set_output_shaping(options.max_seconds.value_or(-1.0), options.trim_silence, engine.wav_file_driver.rate);
    set_listing(options.list);
    if (options.manifest && !open_manifest(*options.manifest))
        return 2;
    if (options.manifest)
        set_manifest_run(manifest_run(options));

    InputList inputs = collect_inputs(options.files, to_stdout ? "" : output_path, orvastel::format_info(options.format)->extension,
                                      options.keep_extension);
    for (const std::string& line : inputs.failures)
        display_line(("orvastel-render: " + line).c_str());
    any_failed = !inputs.failures.empty();
    jobs = std::move(inputs.jobs);
    for (Job& job : jobs) {
        if (job.input == "-")
            job.source = "-";   // rendered from the bytes read above
        if (to_stdout)
            job.output = "-";
    }
    if (to_stdout && jobs.size() != 1) {
        display_line(("orvastel-render: -o -: standard output takes one input, " + std::to_string(jobs.size()) +
                      " found").c_str());
        return 2;
    }
    const std::vector<int32_t> sorted = sorted_files();
    std::vector<Refusal> refused = refusals(sorted);
    for (size_t index = 0; index < jobs.size(); ++index) {
        if (jobs[index].input == "-" && stdin_refusal.status != FILE_RENDERED)
            refused[index] = stdin_refusal;
    }
    const std::vector<int32_t> chosen = shard_files(sorted);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    display_start({.terminal = terminal, .quiet = options.quiet, .file_count = static_cast<int32_t>(chosen.size())});
    const double start = monotonic_seconds();

    std::vector<int32_t> order;
    for (const int32_t index : chosen) {
        Job& job = jobs[index];
        if (!to_stdout)
            job.seen = look_at_output(job.output);   // before any worker starts: they get this copy
        if (refused[index].status != FILE_RENDERED) {
            display_line(refused[index].text.c_str());
            finish_unrendered(index, refused[index].status, refused[index].text);
        } else if (options.skip_existing && job.seen.exists) {
            finish_unrendered(index, FILE_SKIPPED);
        } else {
            order.push_back(index);
        }
    }

    const PoolCallbacks callbacks = {
        .context = nullptr, .line = pool_line, .started = file_started, .progress = pool_progress,
        .finished = file_finished, .tick = pool_tick,
    };
    run_worker_pool(jobs, order, options.jobs, options.seed, terminal && !options.quiet, !options.quiet, callbacks);

    display_finish(monotonic_seconds() - start, stop_requested());
    close_manifest();
    if (stop_requested())
        return 128 + stop_signal();   // as if the signal had ended the run, for shells and schedulers
    return any_failed ? 1 : 0;
}
