// Conversions from double that stay defined outside the integer range: they
// saturate, and NaN gives 0.
#pragma once
#include <cmath>
#include <cstdint>

inline int32_t saturate_to_int32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline int64_t saturate_to_int64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// 32-bit addition that wraps modulo 2^32, as the mix and the phase counters do.
inline int32_t wrap_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Negation where -2^31 gives 2^31 - 1.
inline int32_t negate_saturating(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }
