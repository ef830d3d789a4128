// Runs the load-time preparation on arbitrary sample data and header values: the
// first 16 bytes pick the output rate, sample rate, root frequency, fixed note,
// fraction bits and loop points; the rest are the 16-bit values. The data contract
// (two padding copies of the last value) must hold afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_engine.h"
#include "output/drivers.h"
#include "records/engine.h"
#include "records/instrument.h"
#include "synth/sample_prep.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void check_padding(const Sample& s, int64_t n)
{
    const int16_t last = n > 0 ? s.data[n - 1] : 0;
    if (s.data[n] != last || s.data[n + 1] != last)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t HEADER = 16;
    if (size < HEADER)
        return 0;
    static OutputDriver driver = engine.wav_file_driver;
    driver.rate = 4000 + static_cast<int32_t>(le32(data) % 188001);
    engine.current_output = &driver;

    Sample s{};
    s.sample_rate = data[4] | data[5] << 8;
    // Mostly a musical root, so that the stretch stays playable; the top bit asks
    // for a raw (possibly invalid) one.
    const uint32_t root = le32(data + 6);
    s.root_freq = (root & 0x80000000u) ? static_cast<int32_t>(root << 1) : 8000 + static_cast<int32_t>(root % 12600000);
    s.note = data[10];
    const uint8_t fractions = data[11];
    const uint16_t loop_a = data[12] | data[13] << 8, loop_b = data[14] | data[15] << 8;

    const int64_t n = static_cast<int64_t>((size - HEADER) / 2);
    s.data = static_cast<int16_t*>(std::malloc(static_cast<size_t>(n + 2) * 2));
    std::memcpy(s.data, data + HEADER, static_cast<size_t>(n) * 2);
    const int16_t last = n > 0 ? s.data[n - 1] : 0;
    s.data[n] = s.data[n + 1] = last;
    s.volume = 1.0;

    antialias_filter(engine, s, n);
    check_padding(s, n);

    s.data_length = n * 16384 + (fractions >> 1);
    s.loop_start = int64_t{loop_a} * 1024;
    s.loop_end = int64_t{loop_b} * 1024;
    // Keep each run short: a huge stretch is valid, merely slow (at most 512K new
    // samples here); invalid keys, rates and roots must be refused at any length.
    const bool valid = s.note < 128 && s.sample_rate > 0 && s.root_freq > 0;
    const double shortest_step =
        valid ? 8176.0 * s.sample_rate / (static_cast<double>(driver.rate) * s.root_freq) : 1.0;
    if (s.data_length / shortest_step < 0x1p33)
        resample_to_fixed_note(engine, s);
    check_padding(s, s.data_length >> 14);
    std::free(s.data);
    return 0;
}
