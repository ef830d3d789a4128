#include <gtest/gtest.h>

#include "records/random.h"

TEST(RandomNumber, FollowsTheLinearCongruenceFromItsState)
{
    random_state = 0;
    const int32_t expected[] = {38, 7719, 21238, 2437, 8855};
    for (const int32_t value : expected)
        EXPECT_EQ(random_number(), value);

    random_state = 1;
    EXPECT_EQ(random_number(), 41);
    EXPECT_EQ(random_state, 1u * 214013u + 2531011u);

    // The state wraps modulo 2^32 and values stay within 15 bits.
    random_state = 0xFFFFFFFFu;
    const int32_t v = random_number();
    EXPECT_EQ(random_state, 0xFFFFFFFFu * 214013u + 2531011u);
    EXPECT_EQ(v, static_cast<int32_t>((random_state >> 16) & 32767u));
}
