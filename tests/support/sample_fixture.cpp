/*
 * Builds samples, voices and instruments in memory whose records point into vectors the fixtures
 * own, so a fixture must outlive whatever uses its records.
 */
#include "tests/support/sample_fixture.h"

#include <cstring>

TestSample::TestSample(std::vector<int16_t> values, uint8_t modes, int64_t loop_start, int64_t loop_end,
                       int32_t sample_rate)
    : data(std::move(values))
{
    const int64_t n = static_cast<int64_t>(data.size());
    const int16_t last = n > 0 ? data.back() : 0;
    // The count was taken before the padding, so data_length leaves both copies out: three values
    // give 3 << 14 = 49152, with two more readable after them.
    data.push_back(last);
    data.push_back(last);
    sample.volume = 1.0;
    sample.data = data.data();
    sample.data_length = n << 14;
    sample.loop_start = loop_start << 14;
    sample.loop_end = loop_end << 14;
    sample.sample_rate = sample_rate;
    sample.root_freq = 261626;
    sample.low_freq = 0;
    sample.high_freq = 12543854;
    sample.modes = modes;
    sample.panning = 64;
}

Voice voice_for(TestSample& s, int32_t increment)
{
    Voice v;
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    v.status = VOICE_ON;
    v.sample = &s.sample;
    v.sample_increment = increment;
    v.tremolo_factor = 1.0;
    return v;
}

TestInstrument::TestInstrument(std::vector<Sample> list) : samples(std::move(list))
{
    instrument.sample_count = static_cast<int32_t>(samples.size());
    instrument.samples = samples.data();
}
