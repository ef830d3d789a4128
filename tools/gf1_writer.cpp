/*
 * Lays out a GF1 patch as a byte string, field by field in file order, and prepares sample data
 * for it. Callers turn values into a PatchSample with the pcm helpers, adjust its fields, collect
 * the samples in a PatchFile and pass that to patch_bytes. Nothing is validated on the way: counts
 * and lengths can be made to disagree with the data, and overrides and the cut are applied last,
 * on the finished bytes.
 */
#include "tools/gf1_writer.h"

#include <cmath>

namespace {

// Fills exactly `size` bytes whatever the text, since every later field depends on it. "wave" in 7
// bytes gets three zeros; a text that fills its field has no terminating zero.
void put_text(std::string& out, const std::string& text, size_t size)
{
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    out += field;
}

void put_u8(std::string& out, uint8_t value) { out += static_cast<char>(value); }

void put_bytes(std::string& out, const std::vector<uint8_t>& bytes)
{
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void put_zeros(std::string& out, size_t count) { out.append(count, '\0'); }

}  // namespace

std::vector<uint8_t> le16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

std::vector<uint8_t> le32(int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

std::vector<uint8_t> pcm16_bytes(std::span<const int16_t> values, bool unsigned_data)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (const int16_t v : values) {
        // Flipping the top bit equals adding 32768 in 16 bits: -1 is 0xFFFF and becomes 0x7FFF, or
        // 32767.
        const auto u = static_cast<uint16_t>(static_cast<uint16_t>(v) ^ (unsigned_data ? 0x8000u : 0u));
        bytes.push_back(static_cast<uint8_t>(u));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

std::vector<uint8_t> pcm8_bytes(std::span<const int8_t> values, bool unsigned_data)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size());
    for (const int8_t v : values)
        bytes.push_back(static_cast<uint8_t>(static_cast<uint8_t>(v) ^ (unsigned_data ? 0x80u : 0u)));
    return bytes;
}

// Bit 0x02 of `modes` also decides how the values are stored, so flag and data agree; changing it
// afterwards would not convert the data. Loop points stay 0 for the caller to set, in bytes.
PatchSample pcm16_sample(std::span<const int16_t> values, uint8_t modes)
{
    PatchSample sample;
    sample.modes = static_cast<uint8_t>(modes | 0x01);
    sample.data = pcm16_bytes(values, (modes & 0x02) != 0);
    return sample;
}

PatchSample pcm8_sample(std::span<const int8_t> values, uint8_t modes)
{
    PatchSample sample;
    sample.modes = static_cast<uint8_t>(modes & ~0x01);
    sample.data = pcm8_bytes(values, (modes & 0x02) != 0);
    return sample;
}

// The frame after the last would start a new period, so the wave repeats without a seam: 4 frames,
// 1 period and amplitude 100 give 0, 100, 0, -100. The amplitude must fit 16 bits.
std::vector<int16_t> sine_wave(int32_t frames, int32_t periods, int32_t amplitude)
{
    std::vector<int16_t> values(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        const double phase = 6.283185307179586 * periods * i / frames;
        values[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    }
    return values;
}

// Counts the bytes really stored, not a claimed data_length. With 100 bytes in sample 0, sample
// 1's header is at 239 + 96 + 100 = 435. An index past the last sample gives the end of the
// laid-out samples.
size_t sample_header_offset(const PatchFile& file, size_t index)
{
    size_t offset = PATCH_HEADER_SIZE;
    for (size_t i = 0; i < index && i < file.samples.size(); ++i)
        offset += PATCH_SAMPLE_HEADER_SIZE + file.samples[i].data.size();
    return offset;
}

// The fields before the sample loop must add up to PATCH_HEADER_SIZE and those before each
// sample's data to PATCH_SAMPLE_HEADER_SIZE, or sample_header_offset points to the wrong place.
std::string patch_bytes(const PatchFile& file)
{
    std::string out;
    put_text(out, file.header_text, 12);
    put_text(out, file.id, 10);
    put_text(out, file.description, 60);
    put_u8(out, file.instruments);
    put_u8(out, file.voices);
    put_u8(out, file.channels);
    put_bytes(out, le16(file.waveforms));
    put_bytes(out, le16(file.master_volume));
    put_bytes(out, le32(0));          // data size
    put_zeros(out, 36);
    put_bytes(out, le16(0));          // instrument number
    put_text(out, "instrument", 16);
    put_bytes(out, le32(0));          // instrument size
    put_u8(out, file.layers);
    put_zeros(out, 40);
    put_u8(out, 0);                   // layer duplicate
    put_u8(out, 0);                   // layer number
    put_bytes(out, le32(0));          // layer size
    // A set sample_count changes only this byte; the loop below still writes every sample. The
    // default keeps the low 8 bits, so 256 samples would be stored as 0.
    put_u8(out, file.sample_count.value_or(static_cast<uint8_t>(file.samples.size())));
    put_zeros(out, 40);

    for (const PatchSample& s : file.samples) {
        put_text(out, s.wave_name, 7);
        put_u8(out, s.fractions);
        put_bytes(out, le32(s.data_length.value_or(static_cast<int32_t>(s.data.size()))));
        put_bytes(out, le32(s.loop_start));
        put_bytes(out, le32(s.loop_end));
        put_bytes(out, le16(s.sample_rate));
        put_bytes(out, le32(s.low_freq));
        put_bytes(out, le32(s.high_freq));
        put_bytes(out, le32(s.root_freq));
        put_bytes(out, le16(static_cast<uint16_t>(s.tune)));
        put_u8(out, s.balance);
        for (const uint8_t r : s.envelope_rates)
            put_u8(out, r);
        for (const uint8_t o : s.envelope_offsets)
            put_u8(out, o);
        put_u8(out, s.tremolo_sweep);
        put_u8(out, s.tremolo_rate);
        put_u8(out, s.tremolo_depth);
        put_u8(out, s.vibrato_sweep);
        put_u8(out, s.vibrato_rate);
        put_u8(out, s.vibrato_depth);
        put_u8(out, s.modes);
        put_bytes(out, le16(1024));   // scale frequency
        put_bytes(out, le16(1024));   // scale factor
        put_zeros(out, 36);
        put_bytes(out, s.data);
    }

    // Later overrides win where they overlap, and a gap between the old end and the offset is
    // filled with zeros.
    for (const auto& [offset, bytes] : file.overrides) {
        if (out.size() < offset + bytes.size())
            out.resize(offset + bytes.size(), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            out[offset + i] = static_cast<char>(bytes[i]);
    }
    // Cutting comes after the overrides, so it also removes bytes they added. It only ever
    // shortens; a cut at 0 leaves nothing.
    if (file.cut_at && *file.cut_at < out.size())
        out.resize(*file.cut_at);
    return out;
}
