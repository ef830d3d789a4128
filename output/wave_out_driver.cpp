#include "output/drivers.h"
#include "records/control_interface.h"

namespace {

// The audio device is not wired up yet: opening reports it and fails, so nothing
// pretends to play.
int audio_open()
{
    control_interface->message("Unable to Open Audio Device");
    return -1;
}

void audio_close() {}
int audio_write(int32_t*, int32_t) { return -1; }
void audio_drain() {}
void audio_discard() {}

}  // namespace

OutputDriver wave_out_driver = {
    .encoding = ENCODING_16BIT, .rate = 16000, .envelope_rate = 1230, .polyphony = 32,
    .handle = -1, .buffer_count = 3,
    .open = audio_open, .close = audio_close, .write = audio_write, .drain = audio_drain,
    .discard = audio_discard, .id = "winaudio", .file_name = nullptr,
};
