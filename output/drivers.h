// The two output drivers and the conversions from the mix to their sample formats.
#pragma once
#include <cstdint>

#include "records/output_driver.h"

extern OutputDriver wave_out_driver;   // "winaudio": the audio device
extern OutputDriver wav_file_driver;   // "waveout": one WAV file per song
extern OutputDriver* output_drivers[]; // the two drivers, then null

// In place, front to back; `count` is in samples, not frames.
void convert_to_s16(int32_t* buffer, int32_t count);
void convert_to_u8(int32_t* buffer, int32_t count);
