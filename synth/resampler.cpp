/*
 * Produces one block of a voice as 16-bit samples. Data already at the output rate are returned as
 * a pointer into the sample; otherwise the voice_walk loops write through BufferSink into
 * engine.resample_buffer, calling advance_vibrato whenever a new increment is due. The next walk
 * on the same engine overwrites that buffer.
 */
#include "synth/resampler.h"

#include <algorithm>

#include "records/engine.h"
#include "records/instrument.h"
#include "synth/fixed_point.h"
#include "synth/kernels.h"
#include "synth/tables.h"
#include "synth/voice_walk.h"


namespace {

// Writes the walk's samples one after another into a buffer.
struct BufferSink {
    int16_t* out;
    void run(const voice_walk::DirectReads& r, int64_t p, int32_t inc, int32_t n)
    {
        synth_kernels().interpolate(out, r.d, r.readable, p, inc, n);
        out += n;
    }
    void run(const voice_walk::ClampedReads& r, int64_t p, int32_t inc, int32_t n)
    {
        for (int32_t k = 0; k < n; ++k, p += inc)
            out[k] = voice_walk::interpolate(r, p);
        out += n;
    }
    void one(int16_t value) { *out++ = value; }
};

}  // namespace

const int16_t* resample_block(Engine& engine, Voice& v, int32_t& count)
{
    const Sample& s = *v.sample;
    if (s.sample_rate == 0) {
        const int64_t n = s.data_length >> 14;
        const int64_t at = std::clamp<int64_t>(v.sample_offset >> 14, 0, n);
        const int64_t avail = n - at;
        if (avail > count) {
            v.sample_offset += static_cast<int64_t>(count) << 14;
        } else {
            // Data ending exactly with the block also free the voice: 100 values left and a count
            // of 100 give all 100 and VOICE_FREE.
            count = static_cast<int32_t>(avail);
            v.status = VOICE_FREE;
        }
        return s.data + at;
    }

    BufferSink sink{engine.resample_buffer.data()};
    count = voice_walk::walk(sink, v, count, voice_walk::loop_kind(v, s));
    return engine.resample_buffer.data();
}

int32_t advance_vibrato(Voice& v)
{
    if (v.vibrato_sweep_count != 0) {
        v.vibrato_depth = wrap_add(v.vibrato_depth, v.vibrato_sweep_increment);
        --v.vibrato_sweep_count;
    }
    const int32_t depth = v.vibrato_depth >> 7;
    v.vibrato_phase = wrap_add(v.vibrato_phase, v.vibrato_phase_increment);
    // 0x40000 is 1024 sine steps of 256 each, one full period.
    if (v.vibrato_phase >= 0x40000)
        v.vibrato_phase -= 0x40000;
    const double s = lookup_sine(v.vibrato_phase >> 8);
    const int32_t b = saturate_to_int32((s * v.vibrato_depth_scale) * depth);
    const double base = v.frequency * v.increment_ratio;
    // pitch_ratio takes negative amounts as 0, so a downward bend divides by the ratio of its
    // size.
    const double result = b < 0 ? base / pitch_ratio(negate_saturating(b)) : pitch_ratio(b) * base;
    return saturate_to_int32(result);
}
