// The system's one pseudo-random generator; note starts and the patch loader draw
// from it in the order in which they run.
#pragma once
#include <cstdint>

extern uint32_t random_state;   // 0 at start-up

int32_t random_number();        // 0..32767
