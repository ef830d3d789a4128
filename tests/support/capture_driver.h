// An output driver for tests that keeps every block it is given.
#pragma once
#include <cstdint>
#include <vector>

#include "records/output_driver.h"

struct CaptureLog {
    std::vector<int32_t> samples;          // every written value, in order
    std::vector<int32_t> block_frames;     // the frame count of each write
    int32_t drains = 0;
    int32_t discards = 0;
    int32_t frames() const;
};

extern OutputDriver capture_driver;
CaptureLog& capture_log();

// Clears the log, sets the format and makes the capture driver current.
void use_capture_driver(int32_t rate, int32_t encoding, int32_t envelope_rate = 1230, int32_t polyphony = 32);
