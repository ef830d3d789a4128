// The resampler's walk through a voice's data: loop choice, bounds and stretches,
// handed to a sink. resample_block fills a buffer with it; the mixer adds each
// stretch straight into the mix, so that a voice is synthesised in one pass.
//
// A sink has run(reads, p, inc, n): n samples at p, p + inc, ... with nothing to test
// between them; and one(value): a single sample the walk computed itself (a loop
// point, the end, a new vibrato increment). Samples reach the sink in order.
#pragma once
#include <algorithm>
#include <cstdint>

#include "records/instrument.h"
#include "records/voice.h"
#include "synth/fixed_point.h"
#include "synth/kernels.h"

int32_t advance_vibrato(Voice& voice);

namespace voice_walk {

// Sample reads. The data are followed by two copies of the last value, so a
// position inside the data, or in the last interval, reads directly. Loop points of
// a damaged file can lie anywhere; such calls take the clamped reads, where an index
// past the end reads the last value and one before the start the first.
struct DirectReads {
    const int16_t* d;
    int64_t readable;   // the data and their padding
    int32_t at(int64_t i) const { return d[i]; }
};

struct ClampedReads {
    const int16_t* d;
    int64_t n;
    int32_t at(int64_t i) const { return n == 0 ? 0 : d[std::clamp<int64_t>(i, 0, n - 1)]; }
};

template <typename Reads>
inline int16_t interpolate(const Reads& r, int64_t p)
{
    const int64_t i = p >> 14;
    return interpolate_pair(r.at(i), r.at(i + 1), static_cast<int32_t>(p & 16383));
}

// How many output samples, from position p on, advance by inc without reaching `end`
// (p + (k + 1) × inc < end for each of them), or without falling to `start`; INT64_MAX
// when none ever would. Only the step after such a stretch needs the loop's tests.
inline constexpr int64_t UNLIMITED = INT64_MAX;

inline int64_t steps_below(int64_t p, int32_t inc, int64_t end)
{
    if (p + inc >= end)
        return 0;
    return inc <= 0 ? UNLIMITED : (end - p - 1) / inc;
}

// Samples at positions below `start` from p on: p + k × inc < start.
inline int64_t samples_below(int64_t p, int32_t inc, int64_t start)
{
    if (p >= start)
        return 0;
    const int64_t more = steps_below(p, inc, start);
    return more == UNLIMITED ? UNLIMITED : more + 1;
}

inline int64_t steps_above(int64_t p, int32_t inc, int64_t start)
{
    if (p + inc <= start)
        return 0;
    return inc >= 0 ? UNLIMITED : (p - start - 1) / -static_cast<int64_t>(inc);
}

// The voice's position, increment and vibrato counter, held in locals for one call
// and stored back at its end.
template <bool WithVibrato>
struct Cursor {
    Voice& v;
    int64_t p;
    int32_t inc;
    int32_t countdown;

    Cursor(Voice& voice, int32_t increment)
        : v(voice), p(voice.sample_offset), inc(increment), countdown(voice.vibrato_countdown)
    {
    }

    // Before every output sample: a new increment every vibrato_period + 1 samples.
    bool vibrato_due(int32_t& next)
    {
        if constexpr (WithVibrato) {
            if (countdown == 0) {
                countdown = v.vibrato_period;
                next = advance_vibrato(v);
                return true;
            }
            countdown = wrap_add(countdown, -1);
        }
        return false;
    }

    // Samples before the next recomputation of the increment.
    int64_t steps_before_vibrato() const
    {
        if constexpr (WithVibrato)
            return countdown >= 0 ? countdown : UNLIMITED;
        return UNLIMITED;
    }

    // `n` samples at the increment in force, none of them at a loop point or a
    // recomputation.
    template <typename Reads, typename Sink>
    void run(const Reads& r, Sink& sink, int32_t n)
    {
        if (n > 0)
            sink.run(r, p, inc, n);
        p += static_cast<int64_t>(n) * inc;
        if constexpr (WithVibrato)
            countdown = wrap_add(countdown, -n);
    }

    void store()
    {
        v.sample_offset = p;
        v.sample_increment = inc;
        if constexpr (WithVibrato)
            v.vibrato_countdown = countdown;
    }
};

// The length of the next stretch: at most `left` samples, and none at a loop point.
template <bool WithVibrato>
int32_t stretch(const Cursor<WithVibrato>& c, int32_t left, int64_t safe)
{
    return static_cast<int32_t>(std::min({static_cast<int64_t>(left), safe, c.steps_before_vibrato()}));
}

// Each loop below runs stretches that need no test, and takes every other sample (a
// loop point, the end, a new vibrato increment) one at a time in the plain form.

template <typename Reads, bool WithVibrato, typename Sink>
int32_t run_plain(Sink& sink, Voice& v, const Reads& r, int32_t count)
{
    // A released bidirectional loop may leave the increment negative: go on forward.
    Cursor<WithVibrato> c(v, v.sample_increment < 0 ? negate_saturating(v.sample_increment) : v.sample_increment);
    const int64_t end = v.sample->data_length;
    int32_t produced = count;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t n = stretch(c, count - k, steps_below(c.p, c.inc, end));
        c.run(r, sink, n);
        k += n;
        if (k == count)
            break;
        int32_t next;
        if (c.vibrato_due(next))
            c.inc = next;
        const int16_t value = interpolate(r, c.p);
        c.p += c.inc;
        if (c.p >= end) {   // the sample of this step is not played
            v.status = VOICE_FREE;
            produced = k;
            break;
        }
        sink.one(value);
    }
    c.store();
    return produced;
}

template <typename Reads, bool WithVibrato, typename Sink>
void run_forward(Sink& sink, Voice& v, const Reads& r, int32_t count)
{
    Cursor<WithVibrato> c(v, v.sample_increment);
    const int64_t start = v.sample->loop_start, end = v.sample->loop_end, length = end - start;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t n = stretch(c, count - k, steps_below(c.p, c.inc, end));
        c.run(r, sink, n);
        k += n;
        if (k == count)
            break;
        int32_t next;
        if (c.vibrato_due(next))
            c.inc = next;
        sink.one(interpolate(r, c.p));
        c.p += c.inc;
        if (c.p >= end) {
            c.p -= length;
            if (c.p >= end)   // an increment longer than the loop: wrap as often as needed
                c.p -= ((c.p - end) / length + 1) * length;
        }
    }
    c.store();
}

template <typename Reads, bool WithVibrato, typename Sink>
void run_pingpong(Sink& sink, Voice& v, const Reads& r, int32_t count)
{
    Cursor<WithVibrato> c(v, v.sample_increment);
    const int64_t start = v.sample->loop_start, end = v.sample->loop_end;
    int32_t k = 0;
    while (k < count && c.p < start) {   // the part before the loop plays once
        const int32_t n = stretch(c, count - k, samples_below(c.p, c.inc, start));
        c.run(r, sink, n);
        k += n;
        if (k == count || c.p >= start)
            break;
        int32_t next;
        if (c.vibrato_due(next))
            c.inc = next;
        sink.one(interpolate(r, c.p));
        ++k;
        c.p += c.inc;
    }
    const auto turn_step = [&](const auto& reads) {
        int32_t next;
        if (c.vibrato_due(next))
            c.inc = c.inc < 0 ? negate_saturating(next) : next;   // keeps the direction
        sink.one(interpolate(reads, c.p));
        c.p += c.inc;
        // Only a reflection can leave the loop (an increment longer than the loop).
        if (c.p >= end) {
            c.p = std::clamp(2 * end - c.p, start, end);
            c.inc = negate_saturating(c.inc);
        } else if (c.p <= start) {
            c.p = std::clamp(2 * start - c.p, start, end);
            c.inc = negate_saturating(c.inc);
        }
    };
    // The lead-in's last step can land anywhere up to one increment past the loop
    // start, beyond the loop and the data: that one sample reads clamped. From then
    // on the position stays inside the loop.
    if (k > 0 && k < count) {
        turn_step(ClampedReads{v.sample->data, v.sample->data_length >> 14});
        ++k;
    }
    for (; k < count; ++k) {
        const int32_t n =
            stretch(c, count - k, std::min(steps_below(c.p, c.inc, end), steps_above(c.p, c.inc, start)));
        c.run(r, sink, n);
        k += n;
        if (k == count)
            break;
        turn_step(r);
    }
    c.store();
}

enum LoopKind { LOOP_NONE, LOOP_FORWARD, LOOP_PINGPONG };

template <typename Reads, typename Sink>
int32_t run(Sink& sink, Voice& v, const Reads& r, LoopKind kind, bool vibrato, int32_t count)
{
    switch (kind) {
    case LOOP_NONE:
        return vibrato ? run_plain<Reads, true>(sink, v, r, count) : run_plain<Reads, false>(sink, v, r, count);
    case LOOP_FORWARD:
        vibrato ? run_forward<Reads, true>(sink, v, r, count) : run_forward<Reads, false>(sink, v, r, count);
        return count;
    case LOOP_PINGPONG:
        vibrato ? run_pingpong<Reads, true>(sink, v, r, count) : run_pingpong<Reads, false>(sink, v, r, count);
        return count;
    }
    return count;
}

// Whether every position this call can reach reads inside the data and its two
// padding values: only then do the reads go unchecked. (The one sample after a
// bidirectional lead-in is read clamped whatever this says.)
inline bool reads_in_range(const Voice& v, const Sample& s, LoopKind kind)
{
    const int64_t limit = ((s.data_length >> 14) + 1) << 14;   // positions whose index is at most n
    if (v.sample_offset < 0 || v.sample_offset >= limit)
        return false;
    switch (kind) {
    case LOOP_NONE: return s.data_length <= limit;
    case LOOP_FORWARD:   // a forward loop wraps only at its end
        return s.loop_start >= 0 && s.loop_end <= limit && v.sample_increment >= 0;
    case LOOP_PINGPONG:
        // The turnaround produces a sample exactly at loop_end; the lead-in must move forward.
        return s.loop_start >= 0 && s.loop_end < limit && (v.sample_increment >= 0 || v.sample_offset >= s.loop_start);
    }
    return false;
}

// The loop this call plays: chosen afresh on every call from the key and the modes.
inline LoopKind loop_kind(const Voice& v, const Sample& s)
{
    const bool loop_played = (s.modes & MODE_LOOPING) && (v.status >= VOICE_ON || (s.modes & MODE_ENVELOPE)) &&
                             s.loop_end - s.loop_start > 0;
    if (!loop_played)
        return LOOP_NONE;
    return (s.modes & MODE_PINGPONG) ? LOOP_PINGPONG : LOOP_FORWARD;
}

// `count` samples of a voice whose sample is not prepared at the output rate, into
// the sink, playing the loop `kind` (loop_kind at the call's start); returns how many were produced (fewer when the data ran out, the voice
// then VOICE_FREE).
template <typename Sink>
int32_t walk(Sink& sink, Voice& v, int32_t count, LoopKind kind)
{
    const Sample& s = *v.sample;
    const bool vibrato = v.vibrato_period != 0;
    if (reads_in_range(v, s, kind))
        return run(sink, v, DirectReads{s.data, (s.data_length >> 14) + 2}, kind, vibrato, count);
    return run(sink, v, ClampedReads{s.data, s.data_length >> 14}, kind, vibrato, count);
}

}  // namespace voice_walk
