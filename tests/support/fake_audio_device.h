// An audio device for tests, stepped by hand: nothing plays until the test says so, and
// each 1 ms sleep of the driver is a counted poll that can step the device.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio_device.h"

struct FakeAudio {
    // What the device answers.
    int32_t output_count = 1;                 // -1: the audio system cannot start
    int32_t accepts_format = 1;
    AudioOpenResult open_result = AUDIO_OPENED;

    // What it was asked and holds.
    bool open = false;
    AudioFormat format{};
    AudioDoneNotice done = nullptr;
    std::deque<AudioBuffer*> queued;
    std::vector<std::string> events;          // "count", "open", "reuse", "queue", "play", "reset", "stop", "close"
    std::vector<std::vector<unsigned char>> played;   // each buffer's bytes as it was played
    int32_t notices = 0;                      // buffers handed back, played or reset
    int32_t sleeps = 0;                       // also the device's clock, in milliseconds
    bool frozen_clock = false;                // no time passes: the stall limit never comes
    uint32_t periods = 0;                     // one more at every poll, unless stalled
    bool stalled = false;                     // a device whose server stopped: no period begins
    int32_t lost = 0;                         // what the audio system says of the open device

    // Runs at every poll, after it is counted; the place to step the device.
    std::function<void()> on_sleep;
    // A driver that polls this often without being stepped is stuck: the test aborts.
    int32_t sleep_limit = 100000;
};

FakeAudio& fake_audio();

// Resets the fake and makes it the device the wave-out driver uses.
void install_fake_audio();
// Puts the SDL device back.
void remove_fake_audio();

// Plays the oldest queued buffer and hands it back; false when none is queued.
bool fake_play_one();
