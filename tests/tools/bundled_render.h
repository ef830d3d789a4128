// Renders songs through the engine with the bundled patch set, as orvastel-render
// does with its INI: the WAV driver current, volume 70, random state 0 per song.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_engine.h"

struct RenderSettings {
    int32_t rate = 44100;
    bool stereo = true;
    int32_t polyphony = 64;
    int32_t envelope_rate = 1225;
    int32_t volume = 70;
};

struct Rendered {
    int32_t result = 0;          // render_file's command
    std::string file;            // the WAV file's bytes
    int32_t channels = 0, rate = 0, bits = 0;
    std::vector<int16_t> samples;   // interleaved, from the data chunk
    int32_t song_length = 0;     // output samples of the song, from the time display
};

// Songs written for these tests run at 120 beats per minute, 480 ticks a quarter.
inline constexpr int32_t TICKS_PER_SECOND = 960;

// Delta times from seconds: each call gives the ticks since the time of the last one.
class SecondsToTicks {
public:
    uint32_t operator()(double seconds)
    {
        const auto tick = static_cast<uint32_t>(seconds * TICKS_PER_SECOND + 0.5);
        const uint32_t delta = tick - now_;
        now_ = tick;
        return delta;
    }

private:
    uint32_t now_ = 0;
};

// Reads the bundled configuration once per process (banks, tables, patch path).
void use_bundled_patch_set();

// Renders `midi_path` into `out_dir`; the patch set must be in use.
Rendered render_bundled(const std::string& midi_path, const std::string& out_dir, const RenderSettings& settings = {});

std::string sha256_hex(const std::string& bytes);

// Root mean square and peak of one channel over [from, to) seconds.
struct Level {
    double rms, peak;
};
Level level_of(const Rendered& r, int32_t channel, double from, double to);
// Both channels together (their larger values).
Level level_of(const Rendered& r, double from, double to);
// Samples at the 16-bit limits.
int64_t clipped_samples(const Rendered& r);
