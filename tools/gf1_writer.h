// Builds GF1 patch files in memory: a 239-byte header, then a 96-byte header and
// the raw data for each sample. Every field can be set, and raw overrides and a cut
// length turn a good file into a damaged one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t PATCH_HEADER_SIZE = 239;
inline constexpr size_t PATCH_SAMPLE_HEADER_SIZE = 96;

// One sample as stored in the file. Loop points and the data length are byte counts
// of the stored data, as the format keeps them.
struct PatchSample {
    std::string wave_name = "wave";                  // 7 bytes, zero padded
    uint8_t fractions = 0;                           // low nibble loop start, high nibble loop end
    std::optional<int32_t> data_length;              // default: data.size()
    int32_t loop_start = 0;
    int32_t loop_end = 0;
    uint16_t sample_rate = 44100;
    int32_t low_freq = 8176;                         // mHz: note 0
    int32_t high_freq = 12543854;                    // mHz: note 127
    int32_t root_freq = 261626;                      // mHz: note 60
    int16_t tune = 0;
    uint8_t balance = 7;                             // 0 left .. 15 right
    std::array<uint8_t, 6> envelope_rates = {0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F};
    std::array<uint8_t, 6> envelope_offsets = {0xF6, 0xF6, 0xF6, 0xF6, 0x00, 0x00};
    uint8_t tremolo_sweep = 0;
    uint8_t tremolo_rate = 0;
    uint8_t tremolo_depth = 0;
    uint8_t vibrato_sweep = 0;
    uint8_t vibrato_rate = 0;
    uint8_t vibrato_depth = 0;
    uint8_t modes = 0x01;                            // 16-bit signed, no loop
    std::vector<uint8_t> data;                       // exactly the stored bytes
};

struct PatchFile {
    std::string header_text = "GF1PATCH110";         // 12 bytes, zero padded
    std::string id = "ID#000002";                    // 10 bytes, zero padded
    std::string description = "test patch";          // 60 bytes
    uint8_t instruments = 1;
    uint8_t voices = 14;
    uint8_t channels = 0;
    uint16_t waveforms = 1;
    uint16_t master_volume = 127;
    uint8_t layers = 1;
    std::optional<uint8_t> sample_count;             // default: samples.size()
    std::vector<PatchSample> samples;
    // Applied in order after the file is laid out: bytes written at an offset,
    // growing the file when they reach past its end.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> overrides;
    std::optional<size_t> cut_at;                    // keep only this many bytes
};

// Stored bytes of 16-bit values, little-endian; unsigned data store v + 32768.
std::vector<uint8_t> pcm16_bytes(std::span<const int16_t> values, bool unsigned_data = false);
// Stored bytes of 8-bit values; unsigned data store v + 128.
std::vector<uint8_t> pcm8_bytes(std::span<const int8_t> values, bool unsigned_data = false);

// A sample of the given 16-bit values; `modes` gets MODE_16BIT added.
PatchSample pcm16_sample(std::span<const int16_t> values, uint8_t modes = 0x01);
// A sample of the given 8-bit values; `modes` gets MODE_16BIT removed.
PatchSample pcm8_sample(std::span<const int8_t> values, uint8_t modes = 0x00);
// A sine of `frames` frames and `periods` whole periods, peak `amplitude`.
std::vector<int16_t> sine_wave(int32_t frames, int32_t periods, int32_t amplitude);

// File offset of sample `index`'s header within `file` as laid out (before cutting).
size_t sample_header_offset(const PatchFile& file, size_t index);

std::string patch_bytes(const PatchFile& file);

// Little-endian bytes of a 16- or 32-bit field, for overrides.
std::vector<uint8_t> le16(uint16_t value);
std::vector<uint8_t> le32(int32_t value);
