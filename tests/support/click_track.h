// A click track for timing tests: one short drum note a beat at 120 beats a minute.
#pragma once
#include <cstdint>
#include <string>

inline constexpr int32_t CLICK_TIME_BASE = 480;   // ticks a beat
inline constexpr int32_t CLICK_KEY = 76;          // a wood block on the drum channel
inline constexpr int32_t CLICK_LENGTH = 100;      // ticks a click is held

// `beats` clicks, the first at tick 0, each held CLICK_LENGTH ticks, with `bends` pitch
// bends a beat on the click's channel, evenly spaced from the beat's start. Intervals
// of 100 and 380 ticks do not convert to whole samples, so rounding shows.
std::string click_track(int32_t beats, int32_t bends);
