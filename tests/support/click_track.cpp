/*
 * Builds a one-track MIDI file in memory. Events are first collected with absolute ticks, beat by
 * beat, then sorted and written out with the delta times the format needs.
 */
#include "tests/support/click_track.h"

#include <algorithm>
#include <vector>

#include "tools/midi_writer.h"

std::string click_track(int32_t beats, int32_t bends)
{
    struct Timed {
        int64_t tick;
        int kind;   // 0 bend, 1 note on, 2 note off: in this order at one tick
        int value;
    };
    std::vector<Timed> timed;
    for (int32_t beat = 0; beat < beats; ++beat) {
        const int64_t start = int64_t{beat} * CLICK_TIME_BASE;
        // With no bends the loop is skipped, so the division by bends never sees zero. Two bends
        // fall at ticks 0 and 240 of a beat.
        for (int32_t b = 0; b < bends; ++b)
            timed.push_back({start + b * CLICK_TIME_BASE / bends, 0, 8192 + (b % 2 == 0 ? 256 : -256)});
        timed.push_back({start, 1, 0});
        timed.push_back({start + CLICK_LENGTH, 2, 0});
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind; });
    MidiTrack track;
    track.tempo(0, 500000);
    int64_t at = 0;
    for (const Timed& t : timed) {
        // Sorting keeps this difference from going negative, which the unsigned cast would turn
        // into a huge delay.
        const auto delta = static_cast<uint32_t>(t.tick - at);
        at = t.tick;
        if (t.kind == 0)
            track.pitch_bend(delta, 9, t.value);
        else if (t.kind == 1)
            track.note_on(delta, 9, CLICK_KEY, 110);
        else
            track.note_off(delta, 9, CLICK_KEY);
    }
    // Without bends the last event is a note off at tick 100 of its beat, so 380 more ticks
    // complete the beat.
    track.end(CLICK_TIME_BASE - CLICK_LENGTH);
    return midi_file(0, CLICK_TIME_BASE, {track});
}
