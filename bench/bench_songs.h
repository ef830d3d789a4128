// Songs the benchmarks share, written by the tests' MIDI writer.
#pragma once
#include <string>
#include <vector>

#include "tests/support/midi_writer.h"

// Sixty seconds on eight channels, a new note every 60 ticks with the pedal down: the
// notes pile up until every voice is taken.
inline std::string dense_song()
{
    std::vector<MidiTrack> tracks(8);
    for (int ch = 0; ch < 8; ++ch) {
        MidiTrack& t = tracks[static_cast<size_t>(ch)];
        t.program(0, ch, ch % 3).controller(0, ch, 64, 127).controller(0, ch, 10, ch * 16);
        for (int i = 0; i < 960; ++i)
            t.note_on(i == 0 ? 0 : 60, ch, 36 + (i * 5 + ch * 7) % 60, 60 + (i % 60));
        t.controller(0, ch, 64, 0).end();
    }
    return midi_file(1, 480, tracks);
}
