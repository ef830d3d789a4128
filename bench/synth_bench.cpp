// Per-sample cost of the hot loops: resampler variants, mixing routines, the reverb
// stage and the output conversions. Items are output samples (values for the
// conversions and the reverb), so the reported rate gives ns per sample. The
// resampler and the mixer run once per instruction set the processor has
// (NAME/scalar, NAME/sse2, ...).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/reverb.h"
#include "output/drivers.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "synth/kernels.h"
#include "synth/mixer.h"
#include "synth/resampler.h"
#include "synth/tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/sample_fixture.h"
#include "tests/support/test_engine.h"

namespace {

// Frames per pass. SetItemsProcessed multiplies this by the iterations, so a loop that handles
// another number of frames must count that number instead or its rate comes out wrong.
constexpr int32_t FRAMES = 8192;

// Linear congruential generator from a fixed seed, so each run and each instruction set works on
// the same data. The value is taken from the top 16 bits because the low bits of such a generator
// repeat after short periods.
std::vector<int16_t> noise(int32_t n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<int16_t>(x >> 16);
    }
    return v;
}

// One voice is resampled over and over without being rebuilt, so in the looping modes each pass
// carries on from the position where the last one ended.
void resample(benchmark::State& state, Isa level, uint8_t modes, bool vibrato, int32_t increment = 23000)
{
    use_isa(level);
    build_tables();
    TestSample s(noise(200000), modes, 1000, 150000);
    Voice v = voice_for(s, increment);   // 23000: a little above the recorded pitch
    if (vibrato) {
        v.vibrato_period = 245;
        v.frequency = 440000;
        // Increment per unit of frequency, so frequency times ratio gives the increment back:
        // 440000 * (23000 / 440000.0) = 23000. Changing one of the three alone breaks that
        // agreement.
        v.increment_ratio = increment / 440000.0;
        v.vibrato_phase_increment = 1200;
        v.vibrato_depth = 80 << 16;
        v.vibrato_depth_scale = 1.5;
    }
    for (auto _ : state) {
        // With 16384 steps to a sample, an increment of 23000 moves about 1.4 samples a frame, or
        // some 11500 a pass. Without the reset the 200000 values would be used up after about 17
        // passes.
        if (modes == 0)
            v.sample_offset = 0;   // keep the plain variant inside its data
        int32_t count = FRAMES;
        benchmark::DoNotOptimize(resample_block(engine, v, count));
        // Put back so that a pass which ended the voice still leaves the next one a playing voice
        // to work on.
        v.status = VOICE_ON;
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}

// Mixing: prepared data (the direct path) so the figure is the mixing routine's own.
void mix(benchmark::State& state, Isa level, int32_t encoding, int32_t pan_mode, bool controlled)
{
    use_isa(level);
    build_tables();
    use_capture_driver(44100, encoding);
    // A pass of 8192 frames spans 234 whole control intervals of 35, so the controlled cases
    // include the work done at those points.
    engine.samples_per_control = 35;
    TestSample s(noise(FRAMES * 64), controlled ? MODE_ENVELOPE : 0, 0, 0, 0);
    // All six stages get the same rate and offset, so the figure does not depend on which of them
    // the voice is in.
    for (int32_t k = 0; k < 6; ++k) {
        s.sample.envelope_rate[k] = 1;
        s.sample.envelope_offset[k] = 1015808;
    }
    Voice v = voice_for(s);
    v.pan_mode = pan_mode;
    v.left_volume = 0.8;
    v.right_volume = 0.4;
    // The amplitudes are given by hand here, while voice() calls compute_amplitude to set them up.
    v.left_amp = 1500;
    v.right_amp = 700;
    if (controlled) {
        envelope_next_stage(v);
        v.tremolo_phase_increment = 300;
    }
    const Voice start = v;   // every pass starts the same envelope afresh
    std::vector<int32_t> buffer(2 * FRAMES, 0);
    for (auto _ : state) {
        // This copy is inside the timed loop, but it happens once per 8192 frames and so hardly
        // shows in the cost per frame.
        v = start;
        add_voice_to_mix(engine, buffer.data(), v, FRAMES);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}

// A whole voice: resampled at a pitch, enveloped at control points every 35 frames
// (44100 Hz at the default envelope rate) and added into the stereo or mono mix.
// Items are voice-frames, so the rate gives ns per voice-frame.
void voice(benchmark::State& state, Isa level, int32_t encoding, int32_t pan_mode, uint8_t modes, bool vibrato,
           bool envelope)
{
    use_isa(level);
    build_tables();
    use_capture_driver(44100, encoding);
    engine.samples_per_control = 35;
    TestSample s(noise(200000), envelope ? modes | MODE_ENVELOPE : modes, 1000, 150000);
    for (int32_t k = 0; k < 6; ++k) {
        s.sample.envelope_rate[k] = 1;
        s.sample.envelope_offset[k] = 1015808;
    }
    Voice v = voice_for(s, 23000);
    v.pan_mode = pan_mode;
    v.left_volume = 0.8;
    v.right_volume = 0.4;
    // The same vibrato figures as in resample(), so that the two sets of results can be compared.
    if (vibrato) {
        v.vibrato_period = 245;
        v.frequency = 440000;
        v.increment_ratio = 23000 / 440000.0;
        v.vibrato_phase_increment = 1200;
        v.vibrato_depth = 80 << 16;
        v.vibrato_depth_scale = 1.5;
    }
    if (envelope)
        envelope_next_stage(v);
    // Called after the envelope has entered its stage, and before the copy in start is taken, so
    // that each pass begins with both already in place.
    compute_amplitude(v);
    const Voice start = v;
    std::vector<int32_t> buffer(2 * FRAMES, 0);
    for (auto _ : state) {
        v = start;
        add_voice_to_mix(engine, buffer.data(), v, FRAMES);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}

// Registered for every level the processor has, the best one last in use.
const bool registered = [] {
    // This lambda initialises a namespace-scope constant, so it runs before main and the
    // benchmarks are registered by the time the library looks for them. The BENCHMARK macro would
    // not do, because the names and the choice of levels are only known at run time.
    const struct {
        const char* name;
        uint8_t modes;
        bool vibrato;
        int32_t increment;
    } resamples[] = {
        {"ResamplePlain", 0, false, 23000},
        {"ResampleForward", MODE_LOOPING, false, 23000},
        {"ResamplePingpong", MODE_LOOPING | MODE_PINGPONG, false, 23000},
        {"ResamplePlainVibrato", 0, true, 23000},
        {"ResampleForwardVibrato", MODE_LOOPING, true, 23000},
        {"ResamplePingpongVibrato", MODE_LOOPING | MODE_PINGPONG, true, 23000},
        {"ResampleForwardSixSamplesAStep", MODE_LOOPING, false, 6 * 16384 + 77},   // beyond the window
    };
    const struct {
        const char* name;
        int32_t encoding, pan_mode;
        bool controlled;
    } mixes[] = {
        {"MixMono", ENCODING_16BIT | ENCODING_MONO, PAN_CENTRE, false},
        {"MixOneSide", ENCODING_16BIT, PAN_LEFT, false},
        {"MixCentre", ENCODING_16BIT, PAN_CENTRE, false},
        {"MixBothSides", ENCODING_16BIT, PAN_BOTH, false},
        {"MixMonoControlled", ENCODING_16BIT | ENCODING_MONO, PAN_CENTRE, true},
        {"MixOneSideControlled", ENCODING_16BIT, PAN_LEFT, true},
        {"MixCentreControlled", ENCODING_16BIT, PAN_CENTRE, true},
        {"MixBothSidesControlled", ENCODING_16BIT, PAN_BOTH, true},
    };
    const struct {
        const char* name;
        int32_t encoding, pan_mode;
        uint8_t modes;
        bool vibrato, envelope;
    } voices[] = {
        {"VoiceBothSidesForward", ENCODING_16BIT, PAN_BOTH, MODE_LOOPING, false, true},
        {"VoiceBothSidesForwardVibrato", ENCODING_16BIT, PAN_BOTH, MODE_LOOPING, true, true},
        {"VoiceCentrePlainVibrato", ENCODING_16BIT, PAN_CENTRE, 0, true, true},
        {"VoiceOneSidePingpong", ENCODING_16BIT, PAN_LEFT, MODE_LOOPING | MODE_PINGPONG, false, true},
        {"VoiceMonoForward", ENCODING_16BIT | ENCODING_MONO, PAN_CENTRE, MODE_LOOPING, false, true},
        // Without an envelope the amplitudes hold for the whole block (a sample ringing out).
        {"VoiceBothSidesPlainHeld", ENCODING_16BIT, PAN_BOTH, 0, false, false},
        {"VoiceBothSidesPlainHeldVibrato", ENCODING_16BIT, PAN_BOTH, 0, true, false},
    };
    for (const Isa level : {ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512}) {
        // Code for an instruction set the processor lacks would stop the program with an illegal
        // instruction, so those levels get no benchmark at all.
        if (!isa_supported(level))
            continue;
        const std::string suffix = std::string("/") + isa_name(level);
        // The lambdas must capture by copy: they run long after this function has returned and its
        // tables are gone. Copying m keeps the name pointer too, which stays valid because it
        // points to a string literal.
        for (const auto& m : voices)
            benchmark::RegisterBenchmark(("BM_" + std::string(m.name) + suffix).c_str(), [=](benchmark::State& s) {
                voice(s, level, m.encoding, m.pan_mode, m.modes, m.vibrato, m.envelope);
            });
        for (const auto& r : resamples)
            benchmark::RegisterBenchmark(("BM_" + std::string(r.name) + suffix).c_str(), [=](benchmark::State& s) {
                resample(s, level, r.modes, r.vibrato, r.increment);
            });
        for (const auto& m : mixes)
            benchmark::RegisterBenchmark(("BM_" + std::string(m.name) + suffix).c_str(), [=](benchmark::State& s) {
                mix(s, level, m.encoding, m.pan_mode, m.controlled);
            });
    }
    return true;
}();

// This benchmark and the ones after it choose no instruction set. In a full run they come after
// the registered ones and find the last level set there; run alone through a filter, they find
// whatever the program started with.
void BM_FadeOut(benchmark::State& state)
{
    use_capture_driver(44100, ENCODING_16BIT);
    TestSample s(noise(FRAMES), 0, 0, 0, 0);
    Voice v = voice_for(s);
    v.pan_mode = PAN_BOTH;
    v.left_amp = v.right_amp = 4095;
    v.ramp_divisor = 22050;
    std::vector<int32_t> buffer(2 * FRAMES, 0);
    for (auto _ : state) {
        // Cleared before each call so that no ramp steps left in the voice by one pass carry over
        // into the next.
        v.ramp_step_left = v.ramp_step_right = 0;
        mix_fade_out(engine, buffer.data(), v, s.data.data(), 4095);
        benchmark::DoNotOptimize(buffer.data());
    }
    // A pass asks for 4095 frames rather than FRAMES, so that is the number counted.
    state.SetItemsProcessed(state.iterations() * 4095);
}
BENCHMARK(BM_FadeOut);

// Effects are switched on before reverb_init and off again at the end, because the engine is
// shared and later benchmarks would otherwise run with them on. The time covers the whole of
// write_block and the refilling of the block, not the reverb arithmetic alone.
void BM_ReverbStereo(benchmark::State& state)
{
    use_capture_driver(44100, ENCODING_16BIT);
    engine.effects = 1;
    reverb_init(engine);
    std::vector<int32_t> block(2 * FRAMES);
    for (auto _ : state) {
        // The capture log is emptied each pass, or the captured output would pile up for as long
        // as the benchmark runs.
        capture_log().samples.clear();
        capture_log().block_frames.clear();
        for (int32_t i = 0; i < 2 * FRAMES; ++i)
            block[static_cast<size_t>(i)] = (i * 7919) << 8;
        write_block(engine, block.data(), FRAMES);
    }
    engine.effects = 0;
    state.SetItemsProcessed(state.iterations() * 2 * FRAMES);
}
BENCHMARK(BM_ReverbStereo);

// Times a conversion that works in place, which is why it takes a single pointer and a count of
// values, not frames.
void convert(benchmark::State& state, void (*conversion)(int32_t*, int32_t))
{
    std::vector<int32_t> block(2 * FRAMES);
    for (auto _ : state) {
        // Refilled each pass, since the conversion has overwritten the block. The product stays
        // below 2^31, but the shift passes it from i = 67 on (67 * 7919 * 4096 = 2173227008) and
        // wraps under C++20 rules, giving large values of both signs.
        for (int32_t i = 0; i < 2 * FRAMES; ++i)
            block[static_cast<size_t>(i)] = (i * 7919) << 12;
        conversion(block.data(), 2 * FRAMES);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * FRAMES);
}
void BM_ConvertS16(benchmark::State& s) { convert(s, convert_to_s16); }
void BM_ConvertU8(benchmark::State& s) { convert(s, convert_to_u8); }
BENCHMARK(BM_ConvertS16);
BENCHMARK(BM_ConvertU8);

}  // namespace
