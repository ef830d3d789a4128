#include "engine/reverb.h"

#include <algorithm>
#include <array>

#include "records/engine.h"
#include "records/engine_state.h"
#include "records/output_driver.h"
#include "synth/fixed_point.h"

namespace {

constexpr int32_t RING_SIZE = REVERB_RING_SIZE;
constexpr double ONE_SIXTH = 1.0 / 6;
static_assert(ONE_SIXTH == 0.16666666666666666);

// Ring positions wrap by comparison, without a modulo.
inline int32_t advance_position(int32_t p, int32_t n) { return p + n == RING_SIZE ? 0 : p + n; }

// The values of a stretch no longer than the shortest delay read only what was written
// before it, so they can be summed together and then written to the line at once; and
// a stretch that ends where a position wraps needs no wrap inside it.
int32_t stretch_length(Engine& engine, int32_t left)
{
    int32_t n = std::min({left, engine.reverb.shortest_delay, RING_SIZE - engine.reverb.write_position});
    for (const int32_t p : engine.reverb.tap_position)
        n = std::min(n, RING_SIZE - p);
    return n;
}

// Each value goes to the block, in place of its dry value, and to the line at once.
void reverb_stretch(Engine& engine, int32_t* __restrict block, int32_t* __restrict line, int32_t n)
{
    const int32_t* d = engine.reverb.delay_line.data();
    const int32_t *t1 = d + engine.reverb.tap_position[0], *t2 = d + engine.reverb.tap_position[1], *t3 = d + engine.reverb.tap_position[2],
                  *t4 = d + engine.reverb.tap_position[3], *t5 = d + engine.reverb.tap_position[4], *t6 = d + engine.reverb.tap_position[5],
                  *t7 = d + engine.reverb.tap_position[6], *t8 = d + engine.reverb.tap_position[7];
    const double gain = engine.reverb.reverb_gain;
    for (int32_t k = 0; k < n; ++k) {
        // The taps are summed in this order, not by number: each addition rounds, so
        // another order changes the bytes.
        const double sum =
            0.77 * t5[k] - 0.91 * t2[k] + 0.9 * t1[k] + 0.46 * t3[k] + 0.55 * t6[k] - t8[k] + 0.8 * t7[k] + t4[k];
        // Saturated like every conversion to 32 bits (the sum cannot be NaN); the dry
        // part then wraps like every 32-bit mix addition.
        const double wet = std::clamp(sum * gain, -2147483648.0, 2147483647.0);
        const auto value =
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(wet)) + static_cast<uint32_t>(block[k]));
        block[k] = value;
        line[k] = value;
    }
}

}  // namespace

void reverb_init(Engine& engine)
{
    engine.reverb.reverb_channels = 1;
    const int32_t time = engine.reverb_time;   // read once: a dialog may change it meanwhile
    const double b = static_cast<double>(engine.current_output->rate) * time;
    constexpr double factors[7] = {0.00021, 0.00043, 0.00077, 0.001, 0.0022, 0.00357, 0.00314};
    std::array<uint32_t, 8> delay{};
    for (int32_t t = 0; t < 7; ++t)
        delay[t] = static_cast<uint32_t>(saturate_to_int32(b * factors[t]));
    // In 32-bit arithmetic; only the finished delays are brought into the ring.
    if (!(engine.current_output->encoding & ENCODING_MONO)) {
        for (int32_t t = 0; t < 7; ++t)
            delay[t] *= 2u;
        delay[1] += 1u;
        engine.reverb.reverb_channels = 2;
    }
    delay[7] = delay[6] + static_cast<uint32_t>(engine.current_output->rate / 300);
    for (int32_t t = 0; t < 8; ++t) {
        const int32_t d = std::clamp(static_cast<int32_t>(delay[t]), 1, RING_SIZE - 1);
        engine.reverb.tap_position[t] = RING_SIZE - d;
        engine.reverb.shortest_delay = t == 0 ? d : std::min(engine.reverb.shortest_delay, d);
    }
    engine.reverb.write_position = 0;
    engine.reverb.delay_line.fill(0);
    engine.reverb.reverb_time_in_use = time;
}

void write_block(Engine& engine, int32_t* buffer, int32_t frames)
{
    if (engine.effects == 0) {
        engine.current_output->write(engine, buffer, frames);
        return;
    }
    if (engine.reverb_time != engine.reverb.reverb_time_in_use)
        reverb_init(engine);
    engine.reverb.reverb_gain = engine.reverb_volume * 0.01 * ONE_SIXTH;   // percent, then a sixth: in this order

    const int32_t count = frames * engine.reverb.reverb_channels;
    for (int32_t i = 0; i < count;) {
        const int32_t n = stretch_length(engine, count - i);
        reverb_stretch(engine, buffer + i, engine.reverb.delay_line.data() + engine.reverb.write_position, n);
        engine.reverb.write_position = advance_position(engine.reverb.write_position, n);
        for (int32_t& p : engine.reverb.tap_position)
            p = advance_position(p, n);
        i += n;
    }
    engine.current_output->write(engine, buffer, frames);
}
