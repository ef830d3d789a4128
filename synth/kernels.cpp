#include "synth/kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

// The scalar set stays scalar, so that it is a reference the vector sets are tested
// against and a figure to compare with (clang has no such switch per function).
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_ONLY __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_ONLY
#endif
#define ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

// The readable forms of the loops; each set compiles them for its own processor.

ALWAYS_INLINE void interpolate_loop(int16_t* out, const int16_t* d, int64_t p, int32_t inc, int32_t n)
{
    for (int32_t k = 0; k < n; ++k, p += inc) {
        const int64_t i = p >> 14;
        out[k] = interpolate_pair(d[i], d[i + 1], static_cast<int32_t>(p & 16383));
    }
}

ALWAYS_INLINE void mono_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i)
        out[i] += static_cast<uint32_t>(amp * s[i]);
}

ALWAYS_INLINE void one_side_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i)
        out[2 * i] += static_cast<uint32_t>(amp * s[i]);
}

ALWAYS_INLINE void centre_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t amp)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<uint32_t>(amp * s[i]);
        out[2 * i] += v;
        out[2 * i + 1] += v;
    }
}

ALWAYS_INLINE void both_loop(int32_t* __restrict at, const int16_t* __restrict s, int32_t frames, int32_t left,
                             int32_t right)
{
    auto* out = reinterpret_cast<uint32_t*>(at);
    for (int32_t i = 0; i < frames; ++i) {
        out[2 * i] += static_cast<uint32_t>(left * s[i]);
        out[2 * i + 1] += static_cast<uint32_t>(right * s[i]);
    }
}

// One set of mixing routines per target: the same loops, vectorised by the compiler
// for the target's registers.
#define MIXERS(SUFFIX, ATTRIBUTES)                                                                    \
    ATTRIBUTES void mix_mono_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp)     \
    {                                                                                                 \
        mono_loop(at, s, frames, amp);                                                                \
    }                                                                                                 \
    ATTRIBUTES void mix_one_side_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp) \
    {                                                                                                 \
        one_side_loop(at, s, frames, amp);                                                            \
    }                                                                                                 \
    ATTRIBUTES void mix_centre_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t amp)   \
    {                                                                                                 \
        centre_loop(at, s, frames, amp);                                                              \
    }                                                                                                 \
    ATTRIBUTES void mix_both_##SUFFIX(int32_t* at, const int16_t* s, int32_t frames, int32_t left,    \
                                      int32_t right)                                                  \
    {                                                                                                 \
        both_loop(at, s, frames, left, right);                                                        \
    }

SCALAR_ONLY void interpolate_scalar(int16_t* out, const int16_t* d, int64_t, int64_t p, int32_t inc, int32_t n)
{
    interpolate_loop(out, d, p, inc, n);
}
MIXERS(scalar, SCALAR_ONLY)

constexpr SynthKernels scalar_kernels = {ISA_SCALAR,     interpolate_scalar, mix_mono_scalar,
                                         mix_one_side_scalar, mix_centre_scalar,  mix_both_scalar};


const SynthKernels& kernels_for(Isa level)
{
    (void)level;   // the vector sets are still to come
    return scalar_kernels;
}

const SynthKernels* choose_kernels()
{
    Isa level = best_isa();
    Isa asked;
    if (const char* text = std::getenv("ORVASTEL_ISA"); text != nullptr && parse_isa(text, asked))
        level = std::min(level, asked);
    return &kernels_for(level);
}

std::atomic<const SynthKernels*> kernels_in_use{nullptr};

}  // namespace

const SynthKernels& synth_kernels()
{
    const SynthKernels* k = kernels_in_use.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = choose_kernels();
        kernels_in_use.store(k, std::memory_order_release);
    }
    return *k;
}

bool use_isa(Isa level)
{
    if (!isa_supported(level))
        return false;
    kernels_in_use.store(&kernels_for(level), std::memory_order_release);
    return true;
}
