/*
 * Checks the random generator against sequences worked out by hand. Each test lists the expected
 * state and value of successive draws, and expect_draws seeds the shared test engine, then
 * compares both after each draw. The seeds cover zero, small numbers and the largest 32-bit state.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "records/engine.h"
#include "records/random.h"
#include "tests/support/test_engine.h"

namespace {

struct Draw {
    uint32_t state;   // the state after the draw
    int32_t value;
};

// Each step: state' = state × 214013 + 2531011 mod 2^32, value = (state' >> 16) AND 32767.
void expect_draws(uint32_t seed, const Draw* draws, int count)
{
    // Seeding here makes each run independent of draws that earlier tests took from the shared
    // engine.
    engine.random_state = seed;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(random_number(engine), draws[i].value);
        // The value shows only bits 16 to 30 of the state, so an error in the low bits or bit 31
        // would pass the value check; comparing the whole state catches it at the draw where it
        // happens.
        EXPECT_EQ(engine.random_state, draws[i].state);
    }
}

TEST(RandomNumber, FollowsTheLinearCongruenceFromStateZero)
{
    // 0 × 214013 + 2531011 = 2531011; >> 16 = 38.
    // 2531011 × 214013 + 2531011 = 541671788154 = 126 × 2^32 + 505908858; >> 16 = 7719.
    // 505908858 × 214013 + 2531011 = 108271074958165 = 25208 × 2^32 + 3539360597;
    //   >> 16 = 54006, AND 32767 drops bit 15: 54006 − 32768 = 21238.
    // 3539360597 × 214013 + 2531011 = 176362 × 2^32 + 159719620; >> 16 = 2437.
    // 159719620 × 214013 + 2531011 = 7958 × 2^32 + 2727824503; >> 16 = 41623 − 32768 = 8855.
    const Draw draws[] = {
        {2531011u, 38}, {505908858u, 7719}, {3539360597u, 21238}, {159719620u, 2437}, {2727824503u, 8855}};
    expect_draws(0, draws, 5);
}

TEST(RandomNumber, FollowsTheLinearCongruenceFromAKnownSeed)
{
    // 12345 × 214013 + 2531011 = 2644521496 (below 2^32); >> 16 = 40352 − 32768 = 7584.
    // 2644521496 × 214013 + 2531011 = 131773 × 2^32 + 1255958651; >> 16 = 19164.
    // 1255958651 × 214013 + 2531011 = 62582 × 2^32 + 3837989202; >> 16 = 58563 − 32768 = 25795.
    const Draw draws[] = {{2644521496u, 7584}, {1255958651u, 19164}, {3837989202u, 25795}};
    expect_draws(12345, draws, 3);

    // 1 × 214013 + 2531011 = 2745024; >> 16 = 41.
    const Draw from_one[] = {{2745024u, 41}};
    expect_draws(1, from_one, 1);
}

TEST(RandomNumber, TheStateWrapsModuloTwoToThe32)
{
    // (2^32 − 1) × 214013 ≡ −214013, so the next state is 2531011 − 214013 = 2316998; >> 16 = 35.
    const Draw draws[] = {{2316998u, 35}};
    expect_draws(0xFFFFFFFFu, draws, 1);
}

}  // namespace
