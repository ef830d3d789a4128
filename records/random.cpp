#include "records/random.h"

uint32_t random_state = 0;

int32_t random_number()
{
    random_state = random_state * 214013u + 2531011u;
    return static_cast<int32_t>((random_state >> 16) & 32767u);
}
