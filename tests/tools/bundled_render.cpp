/*
 * Renders a MIDI file to a WAV file through the shared engine, reads the file back and measures
 * its samples. The patch set has to be loaded before the first render. Each render borrows the
 * engine's WAV driver, puts the driver and the current output back afterwards, and only then
 * parses the file into a Rendered. The level and clipping functions work on that result alone and
 * do not touch the engine.
 */
#include "tests/tools/bundled_render.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/render.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"
#include "synth/tables.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

void use_bundled_patch_set()
{
    // A static local runs the load once per process and keeps its outcome, so after a failed read
    // later calls throw too, without trying again.
    static const bool loaded = [] {
        build_tables();
        add_patch_path(engine, ORVASTEL_PATCH_DIR);
        return read_patch_config(engine, ORVASTEL_PATCH_DIR "/orvastel.cfg") == 0;
    }();
    if (!loaded)
        throw std::runtime_error("the bundled patch configuration did not read");
}

namespace {

uint32_t le32_at(const std::string& b, size_t at)
{
    uint32_t v = 0;
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits. Bytes 44 AC 00 00 give 0xAC44 = 44100. The caller makes sure that four bytes
    // exist at this offset.
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return v;
}

uint16_t le16_at(const std::string& b, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

}  // namespace

Rendered render_bundled(const std::string& midi_path, const std::string& out_dir, const RenderSettings& settings)
{
    install_recording_control();
    // The whole driver record is copied, so restoring it undoes the settings below and whatever
    // opening and rendering change in it.
    const OutputDriver saved = engine.wav_file_driver;
    OutputDriver* saved_current = engine.current_output;
    engine.wav_file_driver.rate = settings.rate;
    engine.wav_file_driver.encoding = ENCODING_16BIT | (settings.stereo ? 0 : ENCODING_MONO);
    engine.wav_file_driver.polyphony = settings.polyphony;
    engine.wav_file_driver.envelope_rate = settings.envelope_rate;
    set_current_output(engine, &engine.wav_file_driver);
    engine.output_level_percent = settings.volume;
    // Set for each song, so that random numbers drawn by an earlier render do not affect this
    // one's output.
    engine.random_state = 0;
    reset_midi_reader_state(engine);

    Rendered r;
    set_wav_file_name(engine, midi_path.c_str(), out_dir.c_str());
    // Copied now because restoring the driver further down also replaces its file name.
    const std::string wav_path = engine.wav_file_driver.file_name;
    if (engine.wav_file_driver.open(engine) == 0) {
        r.result = render_file(engine, midi_path.c_str());
        engine.wav_file_driver.close(engine);
    } else {
        r.result = CC_ERROR;
    }
    if (!recorder().total_times.empty())
        r.song_length = recorder().total_times.front();
    engine.wav_file_driver = saved;
    set_current_output(engine, saved_current);

    r.file = read_file(wav_path);
    // The fixed offsets assume a 44-byte header with the data chunk right after a 16-byte format
    // chunk. A shorter or different file leaves the format fields at 0 and the samples empty.
    if (r.file.size() >= 44 && r.file.compare(0, 4, "RIFF") == 0 && r.file.compare(8, 4, "WAVE") == 0) {
        r.channels = le16_at(r.file, 22);
        r.rate = static_cast<int32_t>(le32_at(r.file, 24));
        r.bits = le16_at(r.file, 34);
        // The smaller of the declared size and the bytes present, so the copy cannot run past the
        // end of the file.
        const size_t bytes = std::min<size_t>(le32_at(r.file, 40), r.file.size() - 44);
        if (r.bits == 16) {
            r.samples.resize(bytes / 2);
            std::memcpy(r.samples.data(), r.file.data() + 44, r.samples.size() * 2);
        }
    }
    return r;
}

std::string sha256_hex(const std::string& bytes)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : digest) {
        // High half first, so byte 0xAF becomes "af" and the digest 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Level level_of(const Rendered& r, int32_t channel, double from, double to)
{
    // The max avoids dividing by zero when no header was parsed; there are then no samples, and
    // both levels come out as 0.
    const auto frames = static_cast<int64_t>(r.samples.size()) / std::max(1, r.channels);
    const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(from * r.rate), 0, frames);
    // The lower bound is a, so a window that is reversed or past the end is empty rather than
    // negative.
    const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(to * r.rate), a, frames);
    double sum = 0, peak = 0;
    for (int64_t i = a; i < b; ++i) {
        // The channel must be below r.channels, or the index reaches into the next frame. Dividing
        // by 32768 maps -32768 to exactly -1.0.
        const double v = r.samples[static_cast<size_t>(i * r.channels + channel)] / 32768.0;
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    return {b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0, peak};
}

Level level_of(const Rendered& r, double from, double to)
{
    Level both{0, 0};
    for (int32_t c = 0; c < r.channels; ++c) {
        const Level l = level_of(r, c, from, to);
        // The two maxima are taken separately, so the RMS may come from one channel and the peak
        // from the other.
        both.rms = std::max(both.rms, l.rms);
        both.peak = std::max(both.peak, l.peak);
    }
    return both;
}

int64_t clipped_samples(const Rendered& r)
{
    // Counts single samples, not frames: a stereo frame at the limit on both sides adds 2.
    return std::count_if(r.samples.begin(), r.samples.end(), [](int16_t v) { return v == 32767 || v == -32768; });
}
