// Samples and voices built in memory, for the synthesis tests.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "records/instrument.h"
#include "records/voice.h"

// A Sample that owns its data, padded with two copies of the last value as the
// loader leaves it. Loop points are in whole samples here.
struct TestSample {
    std::vector<int16_t> data;
    Sample sample{};

    TestSample(std::vector<int16_t> values, uint8_t modes = 0, int64_t loop_start = 0, int64_t loop_end = 0,
               int32_t sample_rate = 44100);
    TestSample(const TestSample&) = delete;
    TestSample& operator=(const TestSample&) = delete;
};

// A voice at position 0 playing `sample`, held, with the given increment.
Voice voice_for(TestSample& sample, int32_t increment = 16384);

// An instrument of the given samples (not owned).
struct TestInstrument {
    std::vector<Sample> samples;
    Instrument instrument{};
    explicit TestInstrument(std::vector<Sample> list);
};
