// Which of the silences in the audio device's play log were underruns: silence filled
// in while the song still had sound to come, as opposed to the wait before its first
// block, after its last, during a pause or in the gap a discard leaves.
#pragma once
#include <cstdint>
#include <span>

#include "platform/audio_device.h"

struct UnderrunTally {
    int32_t count;
    int64_t bytes;   // of silence
};

// Positions are in bytes of the stream of sound the device played, its filled-in
// silence left out (the offsets at which the player queued its blocks). A run of
// silence between `song_start` and `song_end` (both excluded) is an underrun unless it
// begins at one of `gaps`.
UnderrunTally count_underruns(const AudioPlayLog& log, int64_t song_start, int64_t song_end,
                              std::span<const int64_t> gaps);
