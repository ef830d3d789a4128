#include "instruments/patch_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instruments/patch_cache.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "records/random.h"
#include "synth/fixed_point.h"
#include "synth/sample_prep.h"


namespace {


constexpr size_t NAME_LIMIT = 250;
// Data are read in pieces of this size, with a look at a stop request between them.
constexpr size_t READ_PIECE = size_t{1} << 22;
constexpr size_t HEADER_SIZE = 239;
constexpr size_t CHECKED_SAMPLE_BYTES = 55;   // name .. vibrato depth; the modes byte follows
constexpr uint32_t SKIPPED_SAMPLE_BYTES = 40;

int32_t le32(const unsigned char* p)
{
    const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(u);
}

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int32_t clamp_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t convert_envelope_rate(Engine& engine, uint8_t b)
{
    const int32_t mantissa = b & 63;
    const int32_t range = b / 64;
    const int32_t value = mantissa << (3 * (3 - range));
    return saturate_to_int32(value * 31492.0 / engine.control_rate);
}

int32_t convert_envelope_offset(uint8_t b)
{
    return ((b & 15) + 16) << (b / 16);
}

// Varies every LFO by -10 % .. +5 % per loaded sample; draws only for a non-zero rate.
int32_t lfo_step(Engine& engine, uint8_t rate, int32_t ticks_per_second)
{
    if (rate == 0)
        return 0;
    const int32_t number = random_number(engine);
    const int32_t factor = number != 0 ? 105 - (number & 15) : 95;
    return saturate_to_int32((rate * factor * 0.01 * 0.02344531 + 0.05) * 262144.0 / ticks_per_second);
}

// Bytes between the read position and the end of a regular file; a length that
// claims more can only end in a short read, so it fails before any allocation.
int64_t bytes_left(FILE* file)
{
    struct stat info;
    const long position = std::ftell(file);
    if (position < 0 || fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
        return INT64_MAX;
    return static_cast<int64_t>(info.st_size) - position;
}

// A data buffer of `values` 16-bit values, or null when it cannot be sized.
int16_t* alloc_values(Engine& engine, int64_t values)
{
    if (values > INT32_MAX / 2)
        return nullptr;
    return static_cast<int16_t*>(checked_alloc(engine, static_cast<int32_t>(values * 2)));
}

// The file's lengths while the data are loaded: byte counts, of the stored data at
// first and of the 16-bit data once 8-bit data are widened. The sample's own fields
// only ever hold the final fixed-point values.
struct ByteLengths {
    int64_t data;
    int64_t loop_start;
    int64_t loop_end;
};

// 8-bit data become as many 16-bit values.
void widen(ByteLengths& bytes)
{
    bytes.data *= 2;
    bytes.loop_start *= 2;
    bytes.loop_end *= 2;
}

// Reversed data come out as looping forwards over the mirrored loop.
void reverse_loop(Sample& s, ByteLengths& bytes)
{
    if (!(s.modes & MODE_REVERSE))
        return;
    const int64_t old_start = bytes.loop_start;
    bytes.loop_start = bytes.data - bytes.loop_end;
    bytes.loop_end = bytes.data - old_start;
    s.modes = static_cast<uint8_t>((s.modes & ~MODE_REVERSE) | MODE_LOOPING);
}

bool read_fully(FILE* file, void* into, size_t length)
{
    auto* bytes = static_cast<unsigned char*>(into);
    for (size_t done = 0; done < length;) {
        if (stop_requested())
            return false;
        const size_t step = std::min(READ_PIECE, length - done);
        if (std::fread(bytes + done, 1, step, file) != step)
            return false;
        done += step;
    }
    return true;
}

// Reads `length` stored bytes and leaves sample.data holding them as 16-bit
// values, with `bytes` counting that 16-bit data.
bool read_sample_data(Engine& engine, FILE* file, Sample& sample, int64_t length, ByteLengths& bytes_of)
{
    if (length > bytes_left(file))
        return false;
    if (sample.modes & MODE_16BIT) {
        sample.data = alloc_values(engine, length / 2 + 2);
        if (sample.data == nullptr || !read_fully(file, sample.data, static_cast<size_t>(length)))
            return false;
        if constexpr (std::endian::native == std::endian::big) {
            for (int64_t i = 0; i < length / 2; ++i) {
                const auto u = static_cast<uint16_t>(sample.data[i]);
                sample.data[i] = static_cast<int16_t>(static_cast<uint16_t>(u << 8 | u >> 8));
            }
        }
        return true;
    }
    int16_t* wide = alloc_values(engine, length + 2);
    if (wide == nullptr)
        return false;
    sample.data = wide;
    auto* bytes = static_cast<unsigned char*>(checked_alloc(engine, static_cast<int32_t>(length)));
    const bool complete = read_fully(file, bytes, static_cast<size_t>(length));
    if (complete) {
        // The stored byte becomes the high byte of the 16-bit value.
        for (int64_t i = 0; i < length; ++i)
            wide[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] << 8));
    }
    std::free(bytes);
    widen(bytes_of);
    return complete;
}

// Two copies of the last value after the data let interpolation read past the end.
void pad_data(Sample& sample, int64_t n)
{
    const int16_t last = n > 0 ? sample.data[n - 1] : 0;
    sample.data[n] = last;
    sample.data[n + 1] = last;
}

enum SampleResult : int32_t { SAMPLE_LOADED = 0, SAMPLE_FAILED = 1, SAMPLE_OVER_BUDGET = 2 };

// What one load may still prepare: the patch's budget and the song's, less what is used.
struct Preparation {
    int64_t patch_frames;   // prepared by this load so far
    bool over_song;         // the refusal came from the song's budget (the patch fits its own)
};

// Everything after the patch header for one sample but the fixed-note preparation;
// SAMPLE_FAILED on any short or bad read, SAMPLE_OVER_BUDGET (before its data are read)
// when the fixed-note data of the samples so far would pass a budget.
SampleResult load_sample(Engine& engine, FILE* file, Sample& s, int32_t amp, int32_t pan, int32_t note, Preparation& prepared,
                         const PreparedSample* cached, int32_t& peak)
{
    unsigned char h[CHECKED_SAMPLE_BYTES];
    if (std::fread(h, 1, sizeof h, file) != sizeof h)
        return SAMPLE_FAILED;
    const uint8_t fractions = h[7];
    const int32_t data_length = le32(h + 8);
    ByteLengths bytes{.data = data_length, .loop_start = le32(h + 12), .loop_end = le32(h + 16)};
    s.sample_rate = le16(h + 20);
    s.low_freq = le32(h + 22);
    s.high_freq = le32(h + 26);
    s.root_freq = le32(h + 30);
    if (s.root_freq <= 0 || data_length < 0)
        return SAMPLE_FAILED;

    const uint8_t balance = h[36];
    s.panning = static_cast<uint8_t>(pan != -1 ? pan & 127 : (balance & 15) * 8 + 4);

    for (int k = 0; k < 6; ++k) {
        int32_t rate = convert_envelope_rate(engine, h[37 + k]);
        if (engine.fast_attack && k < 2)
            rate = clamp_to_int32(int64_t{rate} * 2);
        if (engine.sustain_setting && k >= 2)
            rate >>= 1;
        s.envelope_rate[k] = rate;
        s.envelope_offset[k] = convert_envelope_offset(h[43 + k]);
    }

    const uint8_t tremolo_sweep = h[49], tremolo_rate = h[50], tremolo_depth = h[51];
    if (tremolo_sweep != 0 && tremolo_depth != 0) {
        const int32_t ticks = engine.control_rate / 4 != 0 ? engine.control_rate / 4 : 1;
        s.tremolo_depth = tremolo_depth * 65536;
        s.tremolo_sweep = clamp_to_int32(int64_t{tremolo_sweep} * ticks * 45 / 255);
        s.tremolo_sweep_increment = s.tremolo_sweep != 0 ? s.tremolo_depth / s.tremolo_sweep : 0;
        s.tremolo_phase_increment = lfo_step(engine, tremolo_rate, ticks);
    }

    const uint8_t vibrato_sweep = h[52], vibrato_rate = h[53], vibrato_depth = h[54];
    if (vibrato_sweep != 0 && vibrato_depth != 0) {
        s.vibrato_depth = vibrato_depth * 65536;
        s.vibrato_sweep = vibrato_sweep * 8100 / 255;
        s.vibrato_sweep_increment = s.vibrato_sweep != 0 ? s.vibrato_depth / s.vibrato_sweep : 0;
        s.vibrato_phase_increment = lfo_step(engine, vibrato_rate, 180) * 5 / 4;
        s.vibrato_period = engine.current_output->rate / 180;
    }

    const int modes = std::fgetc(file);
    if (modes == EOF)
        return SAMPLE_FAILED;
    s.modes = static_cast<uint8_t>(modes);
    skip_bytes(file, SKIPPED_SAMPLE_BYTES);

    if (note != -1)
        s.note = static_cast<uint8_t>(note);

    // The header decides the prepared length: reversed data come out looping, and
    // 8-bit data are widened to as many 16-bit values.
    if (s.note != 0 && !(s.modes & (MODE_LOOPING | MODE_REVERSE))) {
        const int64_t values = (s.modes & MODE_16BIT) ? int64_t{data_length} / 2 : data_length;
        const int64_t frames = fixed_note_frames(engine, values * 16384, s.sample_rate, s.root_freq, s.note);
        prepared.patch_frames += frames;
        if (prepared.patch_frames > engine.preparation_budget.patch_frames)
            return SAMPLE_OVER_BUDGET;
        prepared.over_song = engine.song_frames_prepared + prepared.patch_frames > engine.preparation_budget.song_frames;
        if (prepared.over_song)
            return SAMPLE_OVER_BUDGET;
    }

    // The data of a file whose preparation is cached are passed over, not read again.
    peak = 0;
    if (cached != nullptr) {
        if (data_length > bytes_left(file) || std::fseek(file, data_length, SEEK_CUR) != 0)
            return SAMPLE_FAILED;
        if (!(s.modes & MODE_16BIT))
            widen(bytes);
        reverse_loop(s, bytes);
        peak = cached->peak;
    } else {
        if (!read_sample_data(engine, file, s, data_length, bytes))
            return SAMPLE_FAILED;
        const int64_t n = bytes.data / 2;
        if (s.modes & MODE_UNSIGNED) {
            for (int64_t i = 0; i < n; ++i)
                s.data[i] = static_cast<int16_t>(static_cast<uint16_t>(s.data[i]) ^ 0x8000u);
        }
        if (s.modes & MODE_REVERSE)
            std::reverse(s.data, s.data + n);
        reverse_loop(s, bytes);
        pad_data(s, n);
        antialias_filter(engine, s, n);
        if (stop_requested())
            return SAMPLE_FAILED;
        for (int64_t i = 0; i < n; ++i)
            peak = std::max(peak, s.data[i] < 0 ? -int32_t{s.data[i]} : int32_t{s.data[i]});
    }

    s.volume = 1.0;
    // All-silent data keep their unit volume instead of dividing by zero.
    if (engine.normalize && peak != 0)
        s.volume = 32760.0 / peak;
    if (amp != -1)
        s.volume = amp * s.volume * 0.01;

    s.data_length = (bytes.data / 2) * 16384;
    s.loop_start = (bytes.loop_start / 2) * 16384 + (fractions & 15) * 1024;
    s.loop_end = (bytes.loop_end / 2) * 16384 + (fractions / 16) * 1024;
    if (cached != nullptr) {
        s.data = cached->data;
        s.data_length = cached->data_length;
        s.loop_start = cached->loop_start;
        s.loop_end = cached->loop_end;
        s.sample_rate = cached->sample_rate;
    }
    return SAMPLE_LOADED;
}

bool needs_fixed_note(const Sample& s) { return s.note != 0 && !(s.modes & MODE_LOOPING); }

// Hands a fresh load's data to the cache; the instrument then reads the cached copy,
// which holds the same values when another engine prepared the file first.
void share_samples(PatchCache& cache, const PatchKey& key, Instrument& instrument, const int32_t* peaks)
{
    auto* patch = new PreparedPatch{.sample_count = instrument.sample_count,
                                    .samples = static_cast<PreparedSample*>(std::calloc(instrument.sample_count, sizeof(PreparedSample))),
                                    .references = 1, .bytes = 0};
    if (patch->samples == nullptr) {
        delete patch;
        return;
    }
    for (int32_t i = 0; i < instrument.sample_count; ++i) {
        Sample& s = instrument.samples[i];
        patch->samples[i] = {.data = s.data, .data_length = s.data_length, .loop_start = s.loop_start,
                             .loop_end = s.loop_end, .sample_rate = s.sample_rate, .peak = peaks[i]};
        patch->bytes += ((s.data_length >> 14) + 2) * 2;
    }
    const PreparedPatch* held = cache.add(key, patch);
    for (int32_t i = 0; i < instrument.sample_count; ++i)
        instrument.samples[i].data = held->samples[i].data;
    instrument.shared_data = held;
}

Instrument* fail(FILE* file, Instrument* instrument)
{
    release_instrument(instrument);
    std::fclose(file);
    return nullptr;
}

}  // namespace

Instrument* load_patch(Engine& engine, const char* name, int32_t amp, int32_t pan, int32_t note)
{
    if (name == nullptr || stop_requested())
        return nullptr;
    const size_t length = std::strlen(name);
    if (length > NAME_LIMIT)
        return nullptr;
    char file_name[NAME_LIMIT + 5];
    std::memcpy(file_name, name, length);
    std::memcpy(file_name + length, ".pat", 5);

    FILE* file = open_with_path_list(engine, file_name);
    if (file == nullptr)
        return nullptr;

    unsigned char header[HEADER_SIZE];
    if (std::fread(header, 1, sizeof header, file) != sizeof header ||
        std::memcmp(header, "GF1PATCH1", 9) != 0 || std::memcmp(header + 12, "ID#000002", 9) != 0 ||
        header[82] > 1 || header[151] > 1 || header[198] == 0)
        return fail(file, nullptr);

    auto* instrument = static_cast<Instrument*>(checked_alloc(engine, sizeof(Instrument)));
    instrument->sample_count = header[198];
    instrument->shared_data = nullptr;
    const size_t samples_size = sizeof(Sample) * header[198];
    instrument->samples = static_cast<Sample*>(checked_alloc(engine, static_cast<int32_t>(samples_size)));
    std::memset(static_cast<void*>(instrument->samples), 0, samples_size);

    PatchKey key{};
    const bool cacheable = engine.patch_cache != nullptr &&
                           engine.patch_cache->key_of(fileno(file), engine.current_output->rate, note, key);
    const PreparedPatch* cached = cacheable ? engine.patch_cache->find(key) : nullptr;
    if (cached != nullptr && cached->sample_count != instrument->sample_count) {
        release_patch(cached);
        cached = nullptr;
    }
    // From here the instrument holds the reference, so every failure below releases it.
    instrument->shared_data = cached;

    Preparation prepared{.patch_frames = 0, .over_song = false};
    int32_t peaks[256];   // the header's count is one byte
    for (int32_t i = 0; i < instrument->sample_count; ++i) {
        const SampleResult result = stop_requested() ? SAMPLE_FAILED
                                                     : load_sample(engine, file, instrument->samples[i], amp, pan, note, prepared,
                                                                   cached != nullptr ? &cached->samples[i] : nullptr, peaks[i]);
        if (result == SAMPLE_OVER_BUDGET) {
            if (prepared.over_song)
                message_line("%s: not loaded: with it the song's fixed-note data would pass %lld values (%lld MiB)",
                             engine.found_path, static_cast<long long>(engine.preparation_budget.song_frames),
                             static_cast<long long>(engine.preparation_budget.song_frames >> 19));
            else
                message_line("%s: not loaded: its fixed-note data would pass %lld values (%lld MiB)", engine.found_path,
                             static_cast<long long>(engine.preparation_budget.patch_frames),
                             static_cast<long long>(engine.preparation_budget.patch_frames >> 19));
        }
        if (result != SAMPLE_LOADED)
            return fail(file, instrument);
    }
    // Only once every header has passed the budget is any fixed-note data made; each
    // sample's preparation depends on nothing but its own fields.
    for (int32_t i = 0; cached == nullptr && i < instrument->sample_count; ++i) {
        if (needs_fixed_note(instrument->samples[i]))
            resample_to_fixed_note(engine, instrument->samples[i]);
        if (stop_requested())
            return fail(file, instrument);
    }
    std::fclose(file);
    engine.song_frames_prepared += prepared.patch_frames;
    if (cacheable && cached == nullptr)
        share_samples(*engine.patch_cache, key, *instrument, peaks);
    return instrument;
}

void begin_song_preparation(Engine& engine) { engine.song_frames_prepared = 0; }

int64_t song_prepared_frames(const Engine& engine) { return engine.song_frames_prepared; }

void release_instrument(Instrument* instrument)
{
    if (instrument == nullptr)
        return;
    if (instrument->shared_data != nullptr)
        release_patch(instrument->shared_data);
    else
        for (int32_t i = 0; i < instrument->sample_count; ++i)
            std::free(instrument->samples[i].data);
    std::free(instrument->samples);
    std::free(instrument);
}
