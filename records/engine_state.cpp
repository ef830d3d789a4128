#include "records/engine_state.h"

std::atomic<int32_t> output_level_percent{70};
std::atomic<double> output_gain{0.7};
std::atomic<int32_t> voice_count{32};
std::atomic<int32_t> control_rate{1230};
std::atomic<int32_t> samples_per_control{16000 / 1230};
int32_t drum_channel = 9;
int32_t ignored_channels = 0;
Instrument* default_instrument = nullptr;
int32_t default_program = 0;
std::array<Channel, 16> channels{};
int32_t play_position = 0;
int32_t song_length = 0;
MidiEvent* event_list = nullptr;
MidiEvent* current_event = nullptr;
int32_t active_voices = 0;

std::atomic<int32_t> effects{0};
std::atomic<int32_t> reverb_volume{40};
std::atomic<int32_t> reverb_time{50};
int32_t fast_attack = 0;
int32_t sustain_setting = 0;
int32_t normalize = 0;

std::atomic<int32_t> playing{0};

void reset_channel(Channel& channel)
{
    channel = Channel{
        .bank = 0,
        .program = default_program,
        .volume = 90,
        .expression = 127,
        .panning = -1,
        .sustain = 0,
        .pitch_bend = 8192,
        .bend_range = 2,
        .bend_factor = 0.0,
    };
}

void reset_all_channels()
{
    for (Channel& channel : channels)
        reset_channel(channel);
}
