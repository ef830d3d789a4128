#include "engine/reverb.h"

#include <algorithm>
#include <array>

#include "engine/engine_state.h"
#include "engine/playback.h"
#include "output/output_driver.h"
#include "synth/fixed_point.h"

namespace {

constexpr int32_t RING_SIZE = 65536;

std::array<int32_t, RING_SIZE> delay_line;
std::array<int32_t, 2 * BLOCK_FRAMES> reverb_output;
int32_t write_position = 0;
std::array<int32_t, 8> tap_position{};
int32_t reverb_channels = 1;
int32_t reverb_time_in_use = -1;
double reverb_gain = 0.0;

// Ring positions wrap by comparison, without a modulo.
inline int32_t next_position(int32_t p) { return p + 1 == RING_SIZE ? 0 : p + 1; }

}  // namespace

void reverb_init()
{
    reverb_channels = 1;
    const double b = static_cast<double>(current_output->rate) * reverb_time;
    constexpr double factors[7] = {0.00021, 0.00043, 0.00077, 0.001, 0.0022, 0.00357, 0.00314};
    std::array<uint32_t, 8> delay{};
    for (int32_t t = 0; t < 7; ++t)
        delay[t] = static_cast<uint32_t>(saturate_to_int32(b * factors[t]));
    // In 32-bit arithmetic; only the finished delays are brought into the ring.
    if (!(current_output->encoding & ENCODING_MONO)) {
        for (int32_t t = 0; t < 7; ++t)
            delay[t] *= 2u;
        delay[1] += 1u;
        reverb_channels = 2;
    }
    delay[7] = delay[6] + static_cast<uint32_t>(current_output->rate / 300);
    for (int32_t t = 0; t < 8; ++t) {
        const int32_t d = std::clamp(static_cast<int32_t>(delay[t]), 1, RING_SIZE - 1);
        tap_position[t] = RING_SIZE - d;
    }
    write_position = 0;
    delay_line.fill(0);
    reverb_time_in_use = reverb_time;
}

void write_block(int32_t* buffer, int32_t frames)
{
    if (effects == 0) {
        current_output->write(buffer, frames);
        return;
    }
    if (reverb_time != reverb_time_in_use)
        reverb_init();
    reverb_gain = reverb_volume * 0.01 * 0.16666666666666666;

    const int32_t count = frames * reverb_channels;
    int32_t w = write_position;
    int32_t p1 = tap_position[0], p2 = tap_position[1], p3 = tap_position[2], p4 = tap_position[3];
    int32_t p5 = tap_position[4], p6 = tap_position[5], p7 = tap_position[6], p8 = tap_position[7];
    const int32_t* d = delay_line.data();
    for (int32_t i = 0; i < count; ++i) {
        const double sum = 0.77 * d[p5] - 0.91 * d[p2] + 0.9 * d[p1] + 0.46 * d[p3] + 0.55 * d[p6] - d[p8] +
                           0.8 * d[p7] + d[p4];
        // The dry part wraps like every 32-bit mix addition.
        const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(saturate_to_int32(sum * reverb_gain)) +
                                               static_cast<uint32_t>(buffer[i]));
        reverb_output[i] = y;
        delay_line[w] = y;
        w = next_position(w);
        p1 = next_position(p1), p2 = next_position(p2), p3 = next_position(p3), p4 = next_position(p4);
        p5 = next_position(p5), p6 = next_position(p6), p7 = next_position(p7), p8 = next_position(p8);
    }
    write_position = w;
    tap_position = {p1, p2, p3, p4, p5, p6, p7, p8};
    current_output->write(reverb_output.data(), frames);
}
