/*
 * An output driver that records instead of playing. Its callbacks append to one file-wide log,
 * which tests read through capture_log. Calling use_capture_driver first starts a fresh log and
 * selects the driver on the shared test engine.
 */
#include "tests/support/capture_driver.h"

#include "records/engine.h"
#include "tests/support/test_engine.h"

namespace {

CaptureLog log;

int capture_open(Engine&) { return 0; }
void capture_close(Engine&) {}

int capture_write(Engine&, int32_t* samples, int32_t frames)
{
    // A frame holds one value per channel: with two channels, 100 frames append 200 values but log
    // a block of 100.
    const int32_t values = frames * output_channels(capture_driver.encoding);
    log.samples.insert(log.samples.end(), samples, samples + values);
    log.block_frames.push_back(frames);
    return 0;
}

void capture_drain(Engine&) { ++log.drains; }
void capture_discard(Engine&) { ++log.discards; }

}  // namespace

// The rate, encoding, envelope rate and polyphony here last only until use_capture_driver
// overwrites them.
OutputDriver capture_driver = {
    .encoding = ENCODING_16BIT, .rate = 8000, .envelope_rate = 1230, .polyphony = 32,
    .handle = -1, .buffer_count = 3,
    .open = capture_open, .close = capture_close, .write = capture_write, .drain = capture_drain,
    .discard = capture_discard, .id = "capture", .file_name = nullptr,
};

int32_t CaptureLog::frames() const
{
    int32_t total = 0;
    for (const int32_t f : block_frames)
        total += f;
    return total;
}

CaptureLog& capture_log() { return log; }

void use_capture_driver(int32_t rate, int32_t encoding, int32_t envelope_rate, int32_t polyphony)
{
    log = CaptureLog{};
    capture_driver.rate = rate;
    capture_driver.encoding = encoding;
    capture_driver.envelope_rate = envelope_rate;
    capture_driver.polyphony = polyphony;
    set_current_output(engine, &capture_driver);
}
