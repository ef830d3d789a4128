// A loaded GF1 patch: its samples converted to the engine's forms.
#pragma once
#include <array>
#include <cstdint>

inline constexpr uint8_t MODE_16BIT = 1 << 0;
inline constexpr uint8_t MODE_UNSIGNED = 1 << 1;
inline constexpr uint8_t MODE_LOOPING = 1 << 2;
inline constexpr uint8_t MODE_PINGPONG = 1 << 3;
inline constexpr uint8_t MODE_REVERSE = 1 << 4;
inline constexpr uint8_t MODE_SUSTAIN = 1 << 5;
inline constexpr uint8_t MODE_ENVELOPE = 1 << 6;
inline constexpr uint8_t MODE_CLAMPED = 1 << 7;

// Positions and lengths carry 14 fraction bits (16384 = one value of data) from the
// moment the loader hands the sample over; 64-bit so that samples longer than 131071
// frames do not wrap.
struct Sample {
    double volume;
    int64_t loop_start;
    int64_t loop_end;
    int64_t data_length;
    int32_t sample_rate;   // Hz; 0 once prepared at the output rate for a fixed note
    int32_t low_freq;      // mHz
    int32_t high_freq;
    int32_t root_freq;
    int32_t envelope_rate[6];
    int32_t envelope_offset[6];
    int32_t tremolo_sweep;
    int32_t tremolo_sweep_increment;
    int32_t tremolo_phase_increment;
    int32_t tremolo_depth;
    int32_t vibrato_sweep;
    int32_t vibrato_sweep_increment;
    int32_t vibrato_phase_increment;
    int32_t vibrato_depth;
    int32_t vibrato_period;
    uint8_t modes;
    uint8_t reserved;
    uint8_t panning;
    uint8_t note;          // fixed key the data were prepared for; 0 = none
    // data_length >> 14 values, followed by two copies of the last value (0 when
    // empty) so that interpolation past the end reads defined data.
    int16_t* data;
};

struct PreparedPatch;

struct Instrument {
    int32_t sample_count;
    Sample* samples;
    // When set, the samples' data belong to this shared, read-only record (see
    // instruments/patch_cache.h) and not to the instrument.
    const PreparedPatch* shared_data = nullptr;
};

// A bank-table entry of the patch configuration.
struct InstrumentSlot {
    int32_t note;             // fixed key 0..127; -1 = none
    int32_t amp;              // percent 0..800; -1 = not given
    int32_t pan;              // 0..127; -1 = the patch's own panning
    Instrument* instrument;   // null, INSTRUMENT_NEEDED, or loaded
    char* name;               // patch file name without ".pat"; null = no patch
};

using InstrumentBank = std::array<InstrumentSlot, 128>;

// Wanted by the current song and not loaded yet: the all-ones pointer value.
inline Instrument* const INSTRUMENT_NEEDED = reinterpret_cast<Instrument*>(~uintptr_t{0});

inline constexpr int32_t DEFAULT_INSTRUMENT_NAME_SIZE = 256;   // the configuration's default patch name

// Which slots the last load_needed_instruments left without an instrument, in the order
// it met them. Every slot fails at most once per call, so the record never overflows.
struct FailedSlot {
    bool drum;              // a drum set, else a melodic bank
    bool named;             // the configuration names a patch, and it did not load
    bool fallback_loaded;   // table 0's same slot holds an instrument that plays instead
    int32_t table;          // bank or drum set number
    int32_t slot;           // program, or drum key
};
inline constexpr int32_t FAILED_SLOT_CAPACITY = 2 * 128 * 128;

// Why the last read_patch_config stopped, for a front end that explains it.
struct PatchConfigFailure {
    int32_t line;           // 1-based; 0 when it was not opened, or failed reading
    int32_t error;          // 41000..41009 for a line, else 0
    int system_error;       // errno of a failed read (or open; EFBIG: too large), else 0
    char path[4096];        // the name it was opened under; empty when not found
};

// Fixed-note preparation makes data out of a sample's header alone (a two-frame sample
// can ask for 2^26 frames), so what one patch and one song may prepare is bounded, in
// 16-bit data values. A patch whose headers ask for more fails to load before that
// data is made, with one line naming it.
struct PreparationBudget {
    int64_t patch_frames;   // all samples of one load
    int64_t song_frames;    // all loads since begin_song_preparation
};
inline constexpr PreparationBudget DEFAULT_PREPARATION_BUDGET = {
    .patch_frames = int64_t{1} << 26,   // 128 MiB
    .song_frames = int64_t{1} << 28,    // 512 MiB
};
