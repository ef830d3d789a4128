/*
 * Puts a filter in front of an output driver that ends a song at a frame limit and drops its
 * trailing silence. choose_writer makes a copy of the driver current with only its write replaced,
 * and blocks then reach the target through shaped_write until end_shaping restores the driver.
 */
#include "output/shaping_driver.h"

#include "output/drivers.h"
#include "records/engine.h"

namespace {

int shaped_write(Engine& engine, int32_t* samples, int32_t frames)
{
    ShapingState& s = engine.shaping;
    int32_t n = frames;
    // With a limit of 1000 and 900 frames passed, a block of 256 shrinks to 100; reaching the
    // limit exactly also sets cut.
    if (s.frame_limit >= 0 && s.frames_passed + n >= s.frame_limit) {
        n = static_cast<int32_t>(s.frame_limit - s.frames_passed);
        s.cut = true;
    }
    if (n <= 0)
        return 0;
    s.frames_passed += n;
    if (!s.trim_silence)
        return s.target->write(engine, samples, n);
    const int32_t channels = output_channels(engine.current_output->encoding);
    int32_t sounding = n;   // frames up to and including the last that sounds
    while (sounding > 0) {
        const int32_t* frame = samples + (sounding - 1) * channels;
        bool silent = true;
        // The shift keeps the sign: at 12, values 0 to 4095 count as silent, but -1 stays -1 and
        // sounds.
        for (int32_t c = 0; c < channels; ++c)
            silent = silent && (frame[c] >> s.silence_shift) == 0;
        if (!silent)
            break;
        --sounding;
    }
    if (sounding == 0) {
        // Silence is only counted here, and written once sound follows.
        s.held_silence += n;
        return 0;
    }
    if (s.held_silence > 0 && write_silence(engine, *s.target, s.held_silence) != 0)
        return -1;
    s.held_silence = n - sounding;
    return s.target->write(engine, samples, sounding);
}

}  // namespace

void choose_writer(Engine& engine, OutputDriver& driver, int64_t frame_limit, bool trim)
{
    ShapingState& s = engine.shaping;
    s.frames_passed = s.held_silence = 0;
    s.cut = false;
    s.frame_limit = frame_limit;
    s.trim_silence = trim;
    if (frame_limit < 0 && !trim) {
        s.target = nullptr;
        set_current_output(engine, &driver);
        return;
    }
    engine.shaping_driver = driver;
    engine.shaping_driver.write = shaped_write;
    s.target = &driver;
    s.silence_shift = (driver.encoding & ENCODING_16BIT) ? 12 : 20;
    set_current_output(engine, &engine.shaping_driver);
}

void end_shaping(Engine& engine, OutputDriver& driver)
{
    engine.shaping.target = nullptr;
    set_current_output(engine, &driver);
}

const OutputDriver* writing_driver(const Engine& engine)
{
    return engine.shaping.target != nullptr ? engine.shaping.target : engine.current_output;
}
