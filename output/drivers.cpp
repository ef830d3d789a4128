#include "output/drivers.h"

#include <algorithm>

OutputDriver* output_drivers[] = {&wave_out_driver, &wav_file_driver, nullptr};

void convert_to_s16(int32_t* buffer, int32_t count)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);   // bytes may alias the input
    for (int32_t i = 0; i < count; ++i) {
        const int32_t v = std::clamp(buffer[i] >> 12, -32768, 32767);
        out[2 * i] = static_cast<unsigned char>(v);
        out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

void convert_to_u8(int32_t* buffer, int32_t count)
{
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t v = std::clamp(buffer[i] >> 20, -128, 127);
        out[i] = static_cast<unsigned char>(v ^ 0x80);
    }
}
