// The engine's one pseudo-random generator; note starts and the patch loader draw
// from it in the order in which they run.
#pragma once
#include <cstdint>

struct Engine;

int32_t random_number(Engine& engine);   // 0..32767; the state starts at 0
