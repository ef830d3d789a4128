/*
 * Steps a linear congruential generator and returns bits 16..30; state 0 yields 38.
 */
#include "records/random.h"

#include "records/engine.h"

int32_t random_number(Engine& engine)
{
    engine.random_state = engine.random_state * 214013u + 2531011u;
    return static_cast<int32_t>((engine.random_state >> 16) & 32767u);
}
