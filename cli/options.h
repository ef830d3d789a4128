// The command line of orvastel-render. Every setting option is optional: what is not
// given keeps the value the INI file gave.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RenderOptions {
    std::optional<std::string> output_dir;
    std::optional<std::string> config;
    std::vector<std::string> patch_paths;      // in the order given
    std::optional<int32_t> rate;
    std::optional<bool> mono;
    std::optional<bool> sixteen_bit;
    std::optional<int32_t> envelope_rate;      // as given; clamped once the rate is known
    std::optional<int32_t> voices;
    std::optional<int32_t> volume;
    bool reverb = false;
    std::optional<int32_t> reverb_time;
    std::optional<int32_t> reverb_volume;
    bool fast_attack = false;
    bool sustain = false;
    bool normalize = false;
    std::optional<int32_t> midi_mode;          // --mode: an orvastel::MidiMode
    std::optional<std::string> default_instrument;
    uint32_t seed = 0;
    int32_t jobs = 1;
    bool quiet = false;
    std::optional<std::string> ini;
    std::optional<std::string> manifest;
    int32_t shard_index = 1;                   // 1..shard_count
    int32_t shard_count = 1;
    bool skip_existing = false;
    bool play = false;                         // through the audio device, one file after another
    bool save = false;                         // with play: each song's WAV file too
    bool fail_on_underrun = false;             // with play: a song the device starved fails the run
    int32_t format = 0;                        // OutputFormat
    std::optional<double> quality;             // libsndfile's compression level, 0..1
    bool midi_time = false;
    bool exact_timing = false;                 // each event from its tick's exact time, not the default's drift
    bool keep_extension = false;               // outputs named x.mid.wav, x.kar.wav: both survive
    std::optional<double> max_seconds;         // each output cut after this much audio
    bool trim_silence = false;                 // each output ends at its last sounding frame
    bool list = false;                         // read the songs and tell what a render would give
    std::vector<std::string> files;
};

// "-o -": the one output goes to standard output.
inline bool writes_to_stdout(const RenderOptions& options) { return options.output_dir && *options.output_dir == "-"; }

// Fills `options`. -1 to go on rendering; otherwise the exit status: 0 after --help or
// --version, 2 after a one-line message naming the bad option and its range.
[[nodiscard]] int parse_options(int argc, char** argv, RenderOptions& options);

