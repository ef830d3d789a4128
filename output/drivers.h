// The two output drivers and the conversions from the mix to their sample formats.
#pragma once
#include <cstdint>

#include "records/output_driver.h"

struct Engine;

// Fills in the engine's two driver records (engine.wave_out_driver, "winaudio": the audio
// device; engine.wav_file_driver, "waveout": one WAV file per song) with their start-up
// settings and operations.
void install_output_drivers(Engine& engine);
void install_wave_out_driver(Engine& engine);
void install_wav_file_driver(Engine& engine);

// The wave-out driver's waits for the device (a free buffer, a drain) end early when
// this check, called at every poll, returns non-zero: the front end's stop or skip.
// A stop signal ends them without it.
void set_wave_out_wait_check(Engine& engine, int32_t (*check)());
// Non-zero when the device was given up as lost since the driver last opened: the
// audio system closed it, or it took no sound for several seconds. Writes are dropped
// until the next open; the song should end as a stop does.
int32_t wave_out_lost(const Engine& engine);
// Closes the device that the driver keeps open between songs; for the end of a run.
void wave_out_shutdown(Engine& engine);

// In place, front to back; `count` is in samples, not frames.
void convert_to_s16(int32_t* buffer, int32_t count);
void convert_to_u8(int32_t* buffer, int32_t count);

// What a conversion saw of the mix, added up over the blocks of a song: in the output's
// units (1/32768 or 1/128 of full scale).
struct LevelTally {
    int64_t samples;
    int64_t clipped;          // beyond the output's range before saturation
    int64_t peak_magnitude;   // the largest magnitude before saturation
    uint64_t sum_squares;     // of the saturated output samples, exact
};
// The same conversions, adding the block to `tally` on the way.
void convert_to_s16(int32_t* buffer, int32_t count, LevelTally& tally);
void convert_to_u8(int32_t* buffer, int32_t count, LevelTally& tally);

// The conversion `encoding` takes (16-bit or 8-bit), added to `tally` when it is set.
void convert_for_encoding(int32_t* buffer, int32_t count, int32_t encoding, LevelTally* tally);

// Writes `frames` frames of silence through `driver`, a block at a time, as long as
// `go_on(context)` (when given) says so before each block; 0, or -1 once a write failed.
int write_silence(Engine& engine, const OutputDriver& driver, int64_t frames, bool (*go_on)(void* context) = nullptr,
                  void* context = nullptr);
