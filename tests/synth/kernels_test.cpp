/*
 * Checks the synthesis kernels at each instruction level against slow reference code. A per-sample
 * model of the resampler and a two-pass model of the mixer run on copies of the same random
 * voices, and output and voice state must agree after each block. The plain mixing routines and
 * the filter are compared with their scalar forms instead. The fixture switches the level for one
 * test and puts the former one back. A separate test covers how a level is chosen from text.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "records/engine.h"
#include "records/instrument.h"
#include "records/voice.h"
#include "synth/fixed_point.h"
#include "synth/kernels.h"
#include "synth/mixer.h"
#include "synth/sample_prep.h"
#include "synth/resampler.h"
#include "synth/tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/test_engine.h"

namespace {

// The resampler one sample at a time, every read clamped into the data: what the rules
// for reads and loops say, written apart from the code under test.
struct Model {
    const Sample& s;
    // Positions carry 14 fractional bits, so this is the number of whole samples; the two padding
    // copies are not counted.
    int64_t n = s.data_length >> 14;

    int32_t at(int64_t i) const { return n == 0 ? 0 : s.data[std::clamp<int64_t>(i, 0, n - 1)]; }
    int16_t sample_at(int64_t p) const
    {
        // Position 40960 is index 2 with fraction 8192, so neighbours 100 and 200 give 100 + ((100
        // * 8192) >> 14) = 150. The widest difference, 65535, times 16383 still fits in 32 bits.
        // On the last sample both reads clamp to the same value, so the result is that value.
        const int64_t i = p >> 14;
        const int32_t a = at(i), b = at(i + 1);
        return static_cast<int16_t>(a + (((b - a) * static_cast<int32_t>(p & 16383)) >> 14));
    }
};

// Fills `out` and returns the count, as resample_block does; `direct` gets the pointer
// of the direct path (else nullptr).
int32_t model_block(Voice& v, int32_t count, std::vector<int16_t>& out, const int16_t*& direct)
{
    const Sample& s = *v.sample;
    const Model m{s};
    out.assign(static_cast<size_t>(count), 0);
    direct = nullptr;
    // A sample rate of 0 means the data is played as it stands, without interpolation, and the
    // answer is a pointer into it. The voice ends as soon as the rest is no longer than the
    // request: with 100 samples left and 100 asked for, all 100 are returned, the voice is freed
    // and its offset stays put.
    if (s.sample_rate == 0) {
        const int64_t at = std::clamp<int64_t>(v.sample_offset >> 14, 0, m.n);
        direct = s.data + at;
        if (m.n - at > count) {
            v.sample_offset += static_cast<int64_t>(count) << 14;
            return count;
        }
        v.status = VOICE_FREE;
        return static_cast<int32_t>(m.n - at);
    }
    // The loop is followed only while the status is at least VOICE_ON, or when the sample has an
    // envelope, and only if its length is positive. A reversed or empty loop therefore plays as
    // unlooped data.
    const bool looped = (s.modes & MODE_LOOPING) && (v.status >= VOICE_ON || (s.modes & MODE_ENVELOPE)) &&
                        s.loop_end - s.loop_start > 0;
    const bool pingpong = looped && (s.modes & MODE_PINGPONG);
    const int64_t start = s.loop_start, end = s.loop_end;
    int64_t p = v.sample_offset;
    int32_t inc = v.sample_increment;
    // Nothing turns an unlooped voice round, so a negative increment is played forwards. INT32_MIN
    // has no positive counterpart in 32 bits, which is why plain negation will not do.
    if (!looped && inc < 0)
        inc = negate_saturating(inc);
    bool lead_in = true;
    for (int32_t k = 0; k < count; ++k) {
        // The lead-in is the stretch before the loop start. It ends for the rest of the block at
        // the first position on or past that point, and the turning rules below apply only after
        // it; otherwise a voice approaching the loop would be turned at its start.
        if (pingpong && lead_in && p >= start)
            lead_in = false;
        if (v.vibrato_period != 0) {
            // The countdown is tested before it is lowered, so updates come period + 1 samples
            // apart: with a period of 3, an update at sample 0 is followed by one at sample 4.
            if (v.vibrato_countdown == 0) {
                v.vibrato_countdown = v.vibrato_period;
                const int32_t next = advance_vibrato(v);
                // A voice running backwards in a ping-pong loop gets the new increment negated;
                // without that a vibrato update would turn it round in the middle of the loop.
                inc = pingpong && !lead_in && inc < 0 ? negate_saturating(next) : next;
            } else {
                --v.vibrato_countdown;
            }
        }
        out[static_cast<size_t>(k)] = m.sample_at(p);
        p += inc;
        if (!looped) {
            // The end is tested after the step, and the sample just written is left out of the
            // count. Three samples played from 0 at increment 16384 reach the end at k = 2, so the
            // block holds 2.
            if (p >= s.data_length) {
                v.status = VOICE_FREE;
                count = k;
                break;
            }
        } else if (!pingpong) {
            // The excess is taken off in one division rather than a loop. With start 0, end 10 and
            // p 25 the step back is (15 / 10 + 1) * 10 = 20, which lands on 5; p exactly at end
            // lands on start.
            if (p >= end)   // as often as needed
                p -= ((p - end) / (end - start) + 1) * (end - start);
        } else if (!lead_in) {
            // A turn mirrors the position at the loop point: with end at 100, a step to 103 goes
            // on from 97. Landing exactly on either point turns the voice too, leaving the
            // position unchanged.
            if (p >= end) {
                p = 2 * end - p;
                inc = negate_saturating(inc);
            } else if (p <= start) {
                p = 2 * start - p;
                inc = negate_saturating(inc);
            }
            // A step longer than the loop can be mirrored past the opposite point, so the result
            // is held inside the loop.
            p = std::clamp(p, start, end);
        }
    }
    v.sample_offset = p;
    // The sign is stored as well, so the next block goes on in the same direction.
    v.sample_increment = inc;
    out.resize(static_cast<size_t>(count));
    return count;
}

// Memory whose next page cannot be read: data placed to end at that page fault on any
// read past them.
class GuardedPages {
public:
    explicit GuardedPages(size_t bytes)
    {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages and adds one for the guard: 5000 bytes with pages of 4096 make
        // 8192 + 4096 = 12288.
        size_ = (bytes + page - 1) / page * page + page;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(m);
        mprotect(base_ + size_ - page, page, PROT_NONE);
        end_ = base_ + size_ - page;
    }
    ~GuardedPages() { munmap(base_, size_); }
    // A copy would unmap the same range a second time.
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    char* end() const { return end_; }

private:
    char* base_ = nullptr;
    char* end_ = nullptr;
    size_t size_ = 0;
};

// A damaged or sound sample with its two padding copies. Either in the middle of a
// larger buffer, beyond the padding values the data never hold, so that a read there
// shows in the output; or ending at an unreadable page, so that such a read faults.
struct RandomSample {
    static constexpr int32_t MARGIN = 4096;
    // The data lives either here or in pages, and sample.data points into whichever is used, so
    // this object must outlive the voices that play the sample.
    std::vector<int16_t> buffer;
    std::unique_ptr<GuardedPages> pages;
    Sample sample{};

    explicit RandomSample(std::mt19937& rng)
    {
        const int32_t lengths[] = {0, 1, 2, 3, 17, 100, 1000, 5000};
        const int32_t n = lengths[rng() % std::size(lengths)];
        std::uniform_int_distribution<int32_t> value(-32768, 32767);
        // Full-scale values half the time: the lanes' products must stay exact there too.
        const bool full = rng() % 2 == 0;
        std::vector<int16_t> values;
        for (int32_t i = 0; i < n; ++i)
            values.push_back(static_cast<int16_t>(full ? value(rng) : value(rng) % 3000));
        // An empty sample still gets two zeros, so sample.data points at readable values even when
        // data_length is 0.
        values.insert(values.end(), 2, n > 0 ? values.back() : int16_t{0});
        if (rng() % 3 == 0) {
            pages = std::make_unique<GuardedPages>(values.size() * 2);
            // Counted back from the guard page, so the second padding copy is the last value that
            // can be read.
            auto* at = reinterpret_cast<int16_t*>(pages->end()) - values.size();
            std::copy(values.begin(), values.end(), at);
            sample.data = at;
        } else {
            buffer.assign(MARGIN, 31111);
            buffer.insert(buffer.end(), values.begin(), values.end());
            buffer.insert(buffer.end(), MARGIN, -31111);
            sample.data = buffer.data() + MARGIN;
        }
        sample.data_length = static_cast<int64_t>(n) << 14;
        sample.sample_rate = rng() % 10 == 0 ? 0 : 44100;
        sample.root_freq = 261626;
        sample.volume = 1.0;
        const uint8_t modes[] = {0, MODE_LOOPING, MODE_LOOPING | MODE_PINGPONG};
        // The envelope flag matters for released voices: with it they keep looping, without it
        // they run on to the end of the data.
        sample.modes = modes[rng() % 3] | (rng() % 4 == 0 ? MODE_ENVELOPE : 0);
        const int64_t len = sample.data_length;
        std::uniform_int_distribution<int64_t> inside(0, std::max<int64_t>(len, 1));
        switch (rng() % 5) {
        case 0:   // damaged: anywhere, past the data, before it, empty or reversed
            sample.loop_start = std::uniform_int_distribution<int64_t>(-(len + 100000), 2 * len + 100000)(rng);
            sample.loop_end = std::uniform_int_distribution<int64_t>(-(len + 100000), 2 * len + 100000)(rng);
            break;
        case 1:   // ending at the end of the data
            sample.loop_start = inside(rng);
            sample.loop_end = len;
            break;
        case 2:   // short, in whole samples
            sample.loop_start = (inside(rng) >> 14) << 14;
            // The loop is 1 to 8 samples long, cut at the end of the data. A start that falls on
            // the end itself leaves an empty loop.
            sample.loop_end = std::min(len, sample.loop_start + ((1 + static_cast<int64_t>(rng() % 8)) << 14));
            break;
        default: {
            const int64_t a = inside(rng), b = inside(rng);
            sample.loop_start = std::min(a, b);
            sample.loop_end = std::max(a, b);
        }
        }
    }
};

int32_t random_increment(std::mt19937& rng)
{
    // 16384 moves one whole sample per output sample. The list takes the values on both sides of
    // that, four samples per step and just over, and the limits of 32 bits.
    const int32_t edges[] = {0, 1, 16383, 16384, 16385, 4 << 14, (4 << 14) + 1, 1 << 24, INT32_MAX, INT32_MIN};
    int32_t inc;
    switch (rng() % 4) {
    case 0: inc = edges[rng() % std::size(edges)]; break;
    case 1: inc = static_cast<int32_t>(rng() % (8 << 14)); break;     // the usual notes
    case 2: inc = static_cast<int32_t>(rng() % (1u << 20)); break;    // high ones
    default: inc = static_cast<int32_t>(rng()); break;                // anything
    }
    // INT32_MIN is left as it is because negating it would overflow.
    if (rng() % 4 == 0 && inc != INT32_MIN)
        inc = -inc;
    return inc;
}

Voice random_voice(std::mt19937& rng, Sample& s)
{
    Voice v;
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    v.sample = &s;
    v.status = rng() % 3 == 0 ? VOICE_RELEASED : VOICE_ON;
    const int64_t len = s.data_length;
    // One voice in eight may start before or past the data. The others start inside it, and for an
    // empty sample the maximum keeps the upper bound at 0 instead of -1.
    v.sample_offset = rng() % 8 == 0 ? std::uniform_int_distribution<int64_t>(-(len + 50000), 2 * len + 50000)(rng)
                                     : std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(len, 1) - 1)(rng);
    v.sample_increment = random_increment(rng);
    if (const int64_t loop = s.loop_end - s.loop_start; loop > 0 && rng() % 4 == 0) {
        // Whole steps inside the loop away from a loop point, to land on it exactly.
        const int64_t size = 1 + rng() % std::min<int64_t>(loop, 4 << 14);
        // There are at most loop / size steps, so the start lies between the loop points. With the
        // loop end at 160000, a size of 1000 and 5 steps, the voice starts at 155000 and its fifth
        // step lands on the end exactly, where a test with > in place of >= would differ.
        const int64_t steps = 1 + rng() % std::max<int64_t>(1, std::min<int64_t>(200, loop / size));
        const bool backwards = rng() % 2 == 0;
        v.sample_increment = static_cast<int32_t>(backwards ? -size : size);
        v.sample_offset = backwards ? s.loop_start + steps * size : s.loop_end - steps * size;
    }
    if (rng() % 2 == 0) {   // vibrato as a patch gives it: positive increments near the note's
        v.vibrato_period = 1 + static_cast<int32_t>(rng() % 300);
        // Runs from 0, which makes the very first sample an update, up to the full period, the
        // value an update has just set.
        v.vibrato_countdown = static_cast<int32_t>(rng() % static_cast<uint32_t>(v.vibrato_period + 1));
        v.frequency = 20000 + static_cast<int32_t>(rng() % 12000000);
        v.increment_ratio = std::uniform_real_distribution<double>(0.0001, 0.1)(rng);
        v.vibrato_depth_scale = std::uniform_real_distribution<double>(0.5, 2.95)(rng);
        v.vibrato_depth = static_cast<int32_t>(rng() % (255u << 16));
        v.vibrato_phase = static_cast<int32_t>(rng() % 0x40000);
        v.vibrato_phase_increment = static_cast<int32_t>(rng() % 20000);
        v.vibrato_sweep_count = static_cast<int32_t>(rng() % 50);
        v.vibrato_sweep_increment = static_cast<int32_t>(rng() % 100000);
    }
    return v;
}

void expect_same_state(const Voice& a, const Voice& b)
{
    // These checks do not stop the test, so one failure shows all the fields that differ; callers
    // look for a failure themselves.
    EXPECT_EQ(a.sample_offset, b.sample_offset);
    EXPECT_EQ(a.sample_increment, b.sample_increment);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.vibrato_countdown, b.vibrato_countdown);
    EXPECT_EQ(a.vibrato_phase, b.vibrato_phase);
    EXPECT_EQ(a.vibrato_depth, b.vibrato_depth);
    EXPECT_EQ(a.vibrato_sweep_count, b.vibrato_sweep_count);
}

// Puts a level in use for one test, or skips the test if the processor lacks it.
class KernelLevel : public testing::TestWithParam<Isa> {
protected:
    void SetUp() override
    {
        // Saved before the switch because GoogleTest runs TearDown after a skipped SetUp too, and
        // it needs the former level there.
        saved_ = synth_kernels().isa;
        if (!use_isa(GetParam()))
            GTEST_SKIP() << "this processor has no " << isa_name(GetParam());
    }
    // Also undoes the switch to the scalar level that some tests make in their own body.
    void TearDown() override { use_isa(saved_); }
    Isa saved_ = ISA_SCALAR;
};

// Every block's samples, its count and the voice's state after it match the model, for
// voices of every kind over several blocks.
TEST_P(KernelLevel, ResamplerMatchesTheOneSampleModel)
{
    build_tables();
    ASSERT_EQ(synth_kernels().isa, GetParam());
    std::mt19937 rng(20240);   // the same voices on every level
    const int32_t counts[] = {1, 2, 15, 16, 17, 63, 100, 1000, 8192};
    for (int32_t trial = 0; trial < 6000; ++trial) {
        RandomSample s(rng);
        Voice v = random_voice(rng, s.sample);
        Voice model = v;
        // The same voice goes on for up to four blocks, so a wrong state left by one block also
        // shows in the samples of the next.
        for (int32_t block = 0; block < 4 && v.status != VOICE_FREE; ++block) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " block " + std::to_string(block) + " offset " +
                         std::to_string(v.sample_offset) + " increment " + std::to_string(v.sample_increment) +
                         " loop " + std::to_string(s.sample.loop_start) + ".." + std::to_string(s.sample.loop_end) +
                         " length " + std::to_string(s.sample.data_length) + " modes " +
                         std::to_string(s.sample.modes));
            const int32_t count = rng() % 3 == 0 ? counts[rng() % std::size(counts)] : 1 + rng() % 8192;
            std::vector<int16_t> expected;
            const int16_t* direct = nullptr;
            // The model works on its own copy of the voice, which equals v here: it was copied at
            // the start and compared after each block.
            const int32_t expected_count = model_block(model, count, expected, direct);
            int32_t got = count;
            const int16_t* out = resample_block(engine, v, got);
            // A mismatch has to end the test here, since the comparison below reads as many values
            // from out as the model returned.
            ASSERT_EQ(got, expected_count);
            // On the direct path the pointer itself must match, so handing out a copy of the right
            // samples would fail.
            if (direct != nullptr)
                ASSERT_EQ(out, direct);
            else
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out));
            expect_same_state(v, model);
            // Once the two voices have drifted apart, later blocks would only repeat the failure.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// The mixing routines add exactly what the scalar ones add, at any start in the
// buffer and any length, including sums that wrap.
TEST_P(KernelLevel, MixingRoutinesMatchTheScalarOnes)
{
    std::mt19937 rng(777 + GetParam());
    // This reference is taken before the switch to scalar and has to go on naming the tested
    // level's routines afterwards. If use_isa overwrote one shared table, the test would compare
    // the scalar routines with themselves.
    const SynthKernels& vector = synth_kernels();
    ASSERT_TRUE(use_isa(ISA_SCALAR));
    const SynthKernels& scalar = synth_kernels();
    for (int32_t trial = 0; trial < 400; ++trial) {
        const int32_t frames = rng() % 4 == 0 ? 8192 : 1 + static_cast<int32_t>(rng() % 300);
        const int32_t skew = static_cast<int32_t>(rng() % 16);
        std::vector<int16_t> s(static_cast<size_t>(frames));
        for (auto& x : s)
            x = static_cast<int16_t>(rng());
        // Holds 8192 stereo frames after a skew of up to 15 values. It is filled with random
        // numbers so that a routine that stores instead of adding is caught, and so that some sums
        // wrap.
        std::vector<int32_t> start(2 * 8192 + 16);
        for (auto& x : start)
            x = static_cast<int32_t>(rng());
        const int32_t left = static_cast<int32_t>(rng() % 4096), right = static_cast<int32_t>(rng() % 4096);
        for (int32_t routine = 0; routine < 4; ++routine) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " routine " + std::to_string(routine));
            std::vector<int32_t> a = start, b = start;
            for (const auto& [k, buffer] : {std::pair{&scalar, &a}, std::pair{&vector, &b}}) {
                int32_t* at = buffer->data() + skew;
                switch (routine) {
                case 0: k->mix_mono(at, s.data(), frames, left); break;
                case 1: k->mix_one_side(at, s.data(), frames, left); break;
                case 2: k->mix_centre(at, s.data(), frames, left); break;
                default: k->mix_both(at, s.data(), frames, left, right); break;
                }
            }
            // Whole buffers are compared, so a write before, after or to the wrong side of the
            // mixed stretch fails as well.
            ASSERT_EQ(a, b);
        }
    }
}

// The mixer as two passes, one sample at a time: the model's block first, then the
// block added by stretches between control points, or faded.
void model_mix(Voice& v, int32_t* at, int32_t frames, bool mono, int32_t period)
{
    std::vector<int16_t> block;
    const int16_t* direct = nullptr;
    const int32_t count = model_block(v, frames, block, direct);
    if (direct != nullptr)
        block.assign(direct, direct + count);
    const auto add = [&](int32_t i, int32_t left, int32_t right) {
        // Adding as unsigned makes a sum that passes the 32-bit limit wrap, where signed overflow
        // would be undefined.
        auto* out = reinterpret_cast<uint32_t*>(at);
        const auto s = block[static_cast<size_t>(i)];
        if (mono) {
            out[i] += static_cast<uint32_t>(left * s);
            return;
        }
        // The right level is used by PAN_BOTH alone. The other modes take their one level from
        // left_amp, even PAN_RIGHT, which adds it to the right channel.
        switch (v.pan_mode) {
        case PAN_BOTH:
            out[2 * i] += static_cast<uint32_t>(left * s);
            out[2 * i + 1] += static_cast<uint32_t>(right * s);
            break;
        case PAN_LEFT: out[2 * i] += static_cast<uint32_t>(left * s); break;
        case PAN_RIGHT: out[2 * i + 1] += static_cast<uint32_t>(left * s); break;
        default:
            out[2 * i] += static_cast<uint32_t>(left * s);
            out[2 * i + 1] += static_cast<uint32_t>(left * s);
        }
    };
    // The status is read after resampling. A dying voice whose data ran out in this block is
    // already VOICE_FREE here, so its last samples go through the ordinary path below without a
    // fade.
    if (v.status == VOICE_DYING) {
        // A step that is already set is kept. Otherwise an amplitude of 1000 with a divisor of 300
        // gives -3, while a divisor of 3000 gives 0, which becomes -1 so that the level still
        // falls.
        const auto step = [&](int32_t stored, int32_t amp) {
            if (stored != 0)
                return stored;
            const int32_t q = -(amp / std::max(v.ramp_divisor, 1));
            return q != 0 ? q : -1;
        };
        v.ramp_step_left = step(v.ramp_step_left, v.left_amp);
        const bool both = !mono && v.pan_mode == PAN_BOTH;
        if (both)
            v.ramp_step_right = step(v.ramp_step_right, v.right_amp);
        int32_t left = v.left_amp, right = both ? v.right_amp : 0;
        // The level drops before the sample is added: from 9 with a step of -3 the samples get 6,
        // 3 and 0, and the loop then stops because nothing audible is left.
        for (int32_t i = 0; i < count && (left != 0 || right != 0); ++i) {
            left = std::max(left + v.ramp_step_left, 0);
            if (both)
                right = std::max(right + v.ramp_step_right, 0);
            add(i, left, right);
        }
        // The voice is freed after this one block, however far the fade has come.
        v.status = VOICE_FREE;
        return;
    }
    int32_t i = 0;
    // Moves the shared index i on, so each stretch begins where the last one ended and uses the
    // amplitudes as the latest control update left them.
    const auto mix_to = [&](int32_t end) {
        for (; i < end; ++i)
            add(i, v.left_amp, v.right_amp);
    };
    // With neither an envelope nor a tremolo moving, the block is one stretch and the countdown is
    // left untouched.
    if (v.envelope_increment == 0 && v.tremolo_phase_increment == 0) {
        mix_to(count);
        return;
    }
    int32_t n = v.control_countdown;
    // A countdown of 0 means the update is due before the first sample. A nonzero result from
    // control_update ends the block there, with the remaining samples unmixed.
    if (n == 0) {
        n = period;
        if (control_update(v))
            return;
    }
    // With 100 samples, a countdown of 30 and a period of 40, this mixes 30, updates, mixes 40 and
    // updates; the last 30 follow below and the countdown becomes 40 - 30 = 10. A stretch that
    // ends exactly with the block leaves 0, so its update waits for the start of the next block.
    while (n < count - i) {
        mix_to(i + n);
        n = period;
        if (control_update(v))
            return;
    }
    v.control_countdown = n - (count - i);
    mix_to(count);
}

void expect_same_mix_state(const Voice& a, const Voice& b)
{
    expect_same_state(a, b);
    EXPECT_EQ(a.control_countdown, b.control_countdown);
    EXPECT_EQ(a.control_update_count, b.control_update_count);
    EXPECT_EQ(a.envelope_volume, b.envelope_volume);
    EXPECT_EQ(a.envelope_stage, b.envelope_stage);
    EXPECT_EQ(a.left_amp, b.left_amp);
    EXPECT_EQ(a.right_amp, b.right_amp);
    EXPECT_EQ(a.ramp_step_left, b.ramp_step_left);
    EXPECT_EQ(a.ramp_step_right, b.ramp_step_right);
    EXPECT_EQ(a.tremolo_phase, b.tremolo_phase);
}

// Interpolating and mixing in one pass adds exactly what the two passes add, and leaves
// the voice as they leave it: every loop kind, envelopes that end or hold mid-block,
// tremolo, dying voices, every pan mode, mono and stereo, damaged samples.
TEST_P(KernelLevel, OnePassMixingMatchesResamplingThenMixing)
{
    build_tables();
    // The engine is shared by the whole test program, so the driver and the control period changed
    // by the trials are put back after the loops.
    OutputDriver* const saved = engine.current_output;
    const int32_t saved_period = engine.samples_per_control;
    std::mt19937 rng(4242);
    const int32_t counts[] = {1, 3, 7, 8, 9, 35, 100, 8192};
    for (int32_t trial = 0; trial < 3000; ++trial) {
        RandomSample s(rng);
        for (int32_t k = 0; k < 6; ++k) {
            s.sample.envelope_rate[k] = 1 + static_cast<int32_t>(rng() % 200000);
            s.sample.envelope_offset[k] = static_cast<int32_t>(rng() % (ENVELOPE_FULL + 1));
        }
        if (rng() % 3 == 0)
            s.sample.modes |= MODE_SUSTAIN;
        Voice v = random_voice(rng, s.sample);
        const uint8_t statuses[] = {VOICE_ON, VOICE_SUSTAINED, VOICE_RELEASED, VOICE_DYING};
        // Replaces the status random_voice chose, since that is never sustained or dying.
        v.status = statuses[rng() % std::size(statuses)];
        v.pan_mode = static_cast<int32_t>(rng() % 4);
        v.left_volume = std::uniform_real_distribution<double>(0, 2.5)(rng);
        v.right_volume = std::uniform_real_distribution<double>(0, 2.5)(rng);
        v.tremolo_factor = 1.0;
        // Amplitudes as the mixer makes them, and now and then ones it never makes.
        v.left_amp = rng() % 10 == 0 ? static_cast<int32_t>(rng() % 131072) - 65536 : static_cast<int32_t>(rng() % 4096);
        v.right_amp = rng() % 10 == 0 ? static_cast<int32_t>(rng() % 131072) - 65536 : static_cast<int32_t>(rng() % 4096);
        v.ramp_divisor = 1 + static_cast<int32_t>(rng() % 30000);
        if (rng() % 2 == 0) {
            v.envelope_stage = static_cast<int32_t>(rng() % 6);
            v.envelope_volume = static_cast<int32_t>(rng() % (ENVELOPE_FULL + 1));
            envelope_next_stage(v);
        }
        if (rng() % 3 == 0) {
            v.tremolo_phase_increment = 1 + static_cast<int32_t>(rng() % 3000);
            v.tremolo_depth = static_cast<int32_t>(rng() % (127 << 17));
        }
        // Drawn apart from the period, so the first stretch may be longer than the ones that
        // follow, or 0 and due at once.
        v.control_countdown = static_cast<int32_t>(rng() % 40);
        engine.samples_per_control = 1 + static_cast<int32_t>(rng() % 60);
        const bool mono = rng() % 4 == 0;
        // The mixer learns of mono through the driver's encoding, while the model is told
        // directly.
        use_capture_driver(44100, mono ? ENCODING_16BIT | ENCODING_MONO : ENCODING_16BIT);
        Voice model = v;
        std::vector<int32_t> start(2 * 8192 + 32);
        for (auto& x : start)
            x = static_cast<int32_t>(rng());
        for (int32_t block = 0; block < 3 && v.status != VOICE_FREE; ++block) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " block " + std::to_string(block));
            const int32_t frames = rng() % 2 == 0 ? counts[rng() % std::size(counts)] : 1 + rng() % 8192;
            const int32_t skew = static_cast<int32_t>(rng() % 16);
            // Both buffers start from the same random values, so storing instead of adding, or
            // touching values outside the block, makes them differ.
            std::vector<int32_t> expected = start, got = start;
            model_mix(model, expected.data() + skew, frames, mono, engine.samples_per_control);
            add_voice_to_mix(engine, got.data() + skew, v, frames);
            ASSERT_EQ(got, expected);
            expect_same_mix_state(v, model);
            // Leaves by break so that the engine's settings are still put back below.
            if (testing::Test::HasFailure())
                break;
        }
        if (testing::Test::HasFailure())
            break;
    }
    engine.samples_per_control = saved_period;
    set_current_output(engine, saved);
}


}  // namespace

namespace {

// The environment's text, in any case; anything else, or a level above the processor's,
// is told on the warning stream with the level used instead.
TEST(ChooseIsa, NamesInAnyCaseAndWarningsForTheRest)
{
    const struct {
        const char* asked;
        Isa best, used;
        const char* warning;   // a part of it, or "" for none
    } cases[] = {
        {nullptr, ISA_AVX2, ISA_AVX2, ""},
        {"", ISA_AVX2, ISA_AVX2, ""},
        {"sse2", ISA_AVX2, ISA_SSE2, ""},
        {"SCALAR", ISA_AVX2, ISA_SCALAR, ""},
        {"Avx2", ISA_AVX512, ISA_AVX2, ""},
        {"sse", ISA_AVX2, ISA_AVX2, "ORVASTEL_ISA=sse is not one of scalar, sse2, avx2, avx512 (in any case); using avx2"},
        {"avx2 ", ISA_SSE2, ISA_SSE2, "is not one of scalar, sse2, avx2, avx512"},
        {"avx512", ISA_AVX2, ISA_AVX2, "ORVASTEL_ISA=avx512: this processor lacks it; using avx2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked == nullptr ? "(unset)" : c.asked);
        char* text = nullptr;
        size_t size = 0;
        std::FILE* warnings = open_memstream(&text, &size);
        ASSERT_NE(warnings, nullptr);
        EXPECT_EQ(choose_isa(c.asked, c.best, warnings), c.used);
        // Closing the stream brings text and size up to date; the buffer then belongs to the test,
        // which frees it after taking a copy.
        std::fclose(warnings);
        const std::string told(text, size);
        std::free(text);
        // An empty expectation asks for no output at all, while the others need only appear
        // somewhere in the text.
        if (*c.warning == '\0')
            EXPECT_EQ(told, "");
        else
            EXPECT_NE(told.find(c.warning), std::string::npos) << told;
    }
}

}  // namespace

namespace {

// Every level's filter gives the scalar one's values: designed taps at many cut-offs,
// inputs that drive the sums past the limit, lengths around the vector widths and the
// chunks the vector forms widen their input in, and taps that are not finite.
TEST_P(KernelLevel, FilterMatchesTheScalarOne)
{
    std::mt19937 rng(99);
    const SynthKernels& vector = synth_kernels();
    ASSERT_TRUE(use_isa(ISA_SCALAR));
    const SynthKernels& scalar = synth_kernels();
    const int32_t lengths[] = {1, 7, 8, 15, 16, 17, 511, 512, 513, 1040, 5000};
    for (int32_t trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        double h[45];
        antialias_taps(std::uniform_real_distribution<double>(0.05, 0.999)(rng), h);
        // Trials 0, 40, 80 and so on get an infinite tap, and 20, 60, 100 and so on one that is
        // not a number. Of the rest, each multiple of 7 has its taps tripled.
        if (trial % 20 == 0)
            h[rng() % 45] = trial % 40 == 0 ? std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::quiet_NaN();
        else if (trial % 7 == 0)
            for (double& t : h)
                t *= 3.0;   // sums beyond ±32752
        const int32_t n = lengths[rng() % std::size(lengths)];
        // The random input sits between 23 zeros on each side, for the taps that reach past its
        // first and last samples.
        std::vector<int16_t> in(static_cast<size_t>(n) + 46, 0);
        for (int32_t i = 23; i < n + 23; ++i)
            in[static_cast<size_t>(i)] = static_cast<int16_t>(rng());
        // Eight marks follow the output, and whole vectors are compared, so a level that writes
        // past n where the scalar form does not is caught.
        std::vector<int16_t> a(static_cast<size_t>(n) + 8, 7), b = a;
        scalar.fir(in.data(), n, h, a.data());
        vector.fir(in.data(), n, h, b.data());
        ASSERT_EQ(a, b);
    }
}

}  // namespace

namespace {

// Runs each KernelLevel test once per level, and those the processor lacks show as skipped.
// GoogleTest allows only letters, digits and underscores in these names, so isa_name has to keep
// to them.
INSTANTIATE_TEST_SUITE_P(Isa, KernelLevel, testing::Values(ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512),
                         [](const testing::TestParamInfo<Isa>& info) { return std::string(isa_name(info.param)); });

}  // namespace
