// The input layouts of the two render targets, read by the targets and written by
// the seed writer, so that the seeds hold exactly what the targets take.
//
// voice_render: [output][options][fixed note][sample count] then per sample its
//   52 bytes of header fields and its data bytes, then 4-byte
//   events up to the end.
// song_render: [output][options] then chunks [kind][length, 16 bits][bytes]: kind 0
//   is the MIDI file, kind 1 the next patch file (p0.pat .. p3.pat).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/gf1_writer.h"

// Bits of the output byte above choose_output_format's.
inline constexpr uint8_t RENDER_REVERB = 1 << 5;
inline constexpr uint8_t RENDER_NORMALIZE = 1 << 6;
inline constexpr uint8_t RENDER_FAST_ATTACK = 1 << 7;
// Bits of the options byte; bits 2-4 hold the polyphony less one.
inline constexpr uint8_t RENDER_SUSTAIN = 1 << 0;
inline constexpr uint8_t RENDER_FIXED_NOTE = 1 << 1;   // voice_render: load at a fixed key
inline constexpr uint8_t RENDER_WAV_FILE = 1 << 1;     // song_render: the WAV driver, not the null one
inline constexpr uint8_t RENDER_EXACT_TIMING = 1 << 5; // song_render: events at their exact times

inline constexpr uint16_t SAMPLE_DATA_MAX = 16384;   // stored bytes per sample
inline constexpr int32_t VOICE_EVENTS_MAX = 64;
inline constexpr int32_t SONG_PATCHES = 4;

enum FuzzEventKind : uint8_t {
    FE_NOTE_ON = 0, FE_NOTE_OFF = 1, FE_PITCH_BEND = 2, FE_BEND_RANGE = 3,
    FE_SUSTAIN = 4, FE_PAN = 5, FE_KEY_PRESSURE = 6, FE_SILENCE = 7,
};

// One voice_render event: kind % 8; a's top bit picks channel 1; a's low 7 bits are
// the key (or the bend's low bits), b's the value; gap × 16 frames follow it.
struct FuzzEvent {
    uint8_t kind, a, b, gap;
};

// A sample's header fields; `raw_length` keeps data_length as given (else the stored size).
inline PatchSample read_sample_fields(FuzzReader& in, bool& raw_length, uint16_t& stored_bytes)
{
    PatchSample s;
    s.loop_start = static_cast<int32_t>(in.u32());
    s.loop_end = static_cast<int32_t>(in.u32());
    const int32_t data_length = static_cast<int32_t>(in.u32());
    raw_length = in.u8() & 1;
    if (raw_length)
        s.data_length = data_length;
    s.sample_rate = in.u16();
    s.low_freq = static_cast<int32_t>(in.u32());
    s.high_freq = static_cast<int32_t>(in.u32());
    s.root_freq = static_cast<int32_t>(in.u32());
    s.tune = static_cast<int16_t>(in.u16());
    s.balance = in.u8();
    for (uint8_t& r : s.envelope_rates)
        r = in.u8();
    for (uint8_t& o : s.envelope_offsets)
        o = in.u8();
    s.tremolo_sweep = in.u8();
    s.tremolo_rate = in.u8();
    s.tremolo_depth = in.u8();
    s.vibrato_sweep = in.u8();
    s.vibrato_rate = in.u8();
    s.vibrato_depth = in.u8();
    s.modes = in.u8();
    s.fractions = in.u8();
    stored_bytes = in.u16() % (SAMPLE_DATA_MAX + 1);
    return s;
}

inline void put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The fields block and the data bytes of `s`, as read_sample_fields takes them.
inline std::string sample_fields_bytes(const PatchSample& s)
{
    std::string out;
    put32(out, static_cast<uint32_t>(s.loop_start));
    put32(out, static_cast<uint32_t>(s.loop_end));
    put32(out, static_cast<uint32_t>(s.data_length.value_or(0)));
    out += static_cast<char>(s.data_length.has_value());
    put16(out, s.sample_rate);
    put32(out, static_cast<uint32_t>(s.low_freq));
    put32(out, static_cast<uint32_t>(s.high_freq));
    put32(out, static_cast<uint32_t>(s.root_freq));
    put16(out, static_cast<uint16_t>(s.tune));
    out += static_cast<char>(s.balance);
    for (const uint8_t r : s.envelope_rates)
        out += static_cast<char>(r);
    for (const uint8_t o : s.envelope_offsets)
        out += static_cast<char>(o);
    for (const uint8_t v : {s.tremolo_sweep, s.tremolo_rate, s.tremolo_depth, s.vibrato_sweep, s.vibrato_rate,
                            s.vibrato_depth, s.modes, s.fractions})
        out += static_cast<char>(v);
    put16(out, static_cast<uint32_t>(std::min<size_t>(s.data.size(), SAMPLE_DATA_MAX)));
    out.append(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(s.data.size(), SAMPLE_DATA_MAX)));
    return out;
}

inline void put_chunk(std::string& out, uint8_t kind, const std::string& bytes)
{
    out += static_cast<char>(kind);
    put16(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}
