// The timed event the engine plays: 8 bytes, times in output samples.
#pragma once
#include <cstdint>

enum EventType : uint8_t {
    EV_START = 0,
    EV_TEMPO = 1,
    EV_BANK = 2,
    EV_PROGRAM = 3,
    EV_NOTE_ON = 4,
    EV_NOTE_OFF = 5,
    EV_KEY_PRESSURE = 6,
    EV_VOLUME = 7,
    EV_EXPRESSION = 8,
    EV_PAN = 9,
    EV_SUSTAIN = 10,
    EV_BEND_RANGE = 11,
    EV_PITCH_BEND = 12,
    EV_ALL_SOUNDS_OFF = 13,
    EV_RESET_CONTROLLERS = 14,
    EV_ALL_NOTES_OFF = 15,
    EV_END = 99,
};

struct MidiEvent {
    int32_t time;   // output samples from the song's first note
    uint8_t channel;
    uint8_t type;
    uint8_t data1;
    uint8_t data2;
};
static_assert(sizeof(MidiEvent) == 8);
