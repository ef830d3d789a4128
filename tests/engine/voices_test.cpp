/*
 * Plays notes into the engine's voice table and reads the voice fields back to check sample
 * choice, stealing, vibrato, panning, pitch and release. The fixture plants one melodic instrument
 * and one drum in freshly reset bank tables and switches output to a capture driver. Notes go in
 * through note_on, or through start_voice where a given voice is wanted, and tables of cases clear
 * the voices between passes so that the result lands in voice 0. Volumes and scales are compared
 * as exact doubles, so the order of arithmetic matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/controllers.h"
#include "engine/voices.h"
#include "instruments/patch_config.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/random.h"
#include "synth/tables.h"
#include "tests/support/bank_tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/sample_fixture.h"
#include "tests/support/test_engine.h"

namespace {

MidiEvent note(uint8_t channel, uint8_t key, uint8_t velocity = 100)
{
    return MidiEvent{0, channel, EV_NOTE_ON, key, velocity};
}

class Voices : public testing::Test {
protected:
    void SetUp() override
    {
        build_tables();
        saved_output_ = engine.current_output;
        use_capture_driver(44100, ENCODING_16BIT);
        reset_bank_tables();
        engine.default_program = 0;
        engine.drum_channel = 9;
        engine.output_gain = 1.0;
        reset_all_channels(engine);
        clear_voices(engine);
        (*engine.melodic_banks[0])[0].instrument = &piano_.instrument;
        (*engine.drum_sets[0])[36].instrument = &drum_.instrument;
    }
    // The bank tables and voices point at instruments and samples owned by this fixture, so both
    // are reset before those members are destroyed. set_current_output also takes the voice count
    // from the driver again, which undoes a test that lowered it.
    void TearDown() override
    {
        reset_bank_tables();
        clear_voices(engine);
        set_current_output(engine, saved_output_);
    }

    // Members are built in order of declaration, so the samples must stand above the instruments
    // that are made from them.
    TestSample low_{std::vector<int16_t>(100, 1), MODE_LOOPING, 0, 100};
    TestSample high_{std::vector<int16_t>(100, 2), MODE_LOOPING, 0, 100};
    TestSample kick_{std::vector<int16_t>(100, 3)};
    TestInstrument piano_{{low_.sample, high_.sample}};
    TestInstrument drum_{{kick_.sample}};
    OutputDriver* saved_output_ = nullptr;
};

TEST_F(Voices, NotesPickTheSampleWhoseRangeHoldsTheirFrequency)
{
    // The two ranges meet at key 60, whose frequency belongs to the upper one. Keys 72 and 127 lie
    // at or past the last upper end and still get the last sample.
    piano_.samples[0].low_freq = 0;
    piano_.samples[0].high_freq = note_frequency[60];
    piano_.samples[1].low_freq = note_frequency[60];
    piano_.samples[1].high_freq = note_frequency[72];
    // Frequencies: 440000 × 2^((key − 69) / 12) in mHz, rounded to nearest; e.g. key 59 is
    // 440000 / 2^(10/12) = 246941.65 → 246942.
    const struct {
        uint8_t key;
        int32_t sample;
        int32_t frequency;
    } cases[] = {{59, 0, 246942}, {60, 1, 261626}, {71, 1, 493883}, {72, 1, 523251}, {127, 1, 12543854}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.key));
        clear_voices(engine);
        note_on(engine, note(0, c.key));
        ASSERT_EQ(engine.voices[0].status, VOICE_ON);
        EXPECT_EQ(engine.voices[0].sample, &piano_.samples[c.sample]);
        EXPECT_EQ(engine.voices[0].base_frequency, c.frequency);
    }
    // In a gap between ranges the sample below the gap plays.
    piano_.samples[1].low_freq = note_frequency[64];
    clear_voices(engine);
    note_on(engine, note(0, 62));
    EXPECT_EQ(engine.voices[0].sample, &piano_.samples[0]);
}

TEST_F(Voices, DrumsFallBackToSetZeroThenSilence)
{
    engine.drum_sets[3] = nullptr;
    engine.channels[9].bank = 3;   // a drum set the configuration never made
    note_on(engine, note(9, 36));
    EXPECT_EQ(engine.voices[0].sample, &drum_.samples[0]);
    clear_voices(engine);
    // Bank 3 is still selected, so the search goes to set zero again, where the fixture filled key
    // 36 but not 38.
    note_on(engine, note(9, 38));
    EXPECT_EQ(engine.voices[0].status, VOICE_FREE);
    // A melodic program missing everywhere is dropped too.
    engine.channels[0].program = 5;
    note_on(engine, note(0, 60));
    EXPECT_EQ(engine.voices[0].status, VOICE_FREE);
}

TEST_F(Voices, StealingTakesTheQuietestReleasedVoiceEarliestOnATie)
{
    engine.voice_count = 4;
    for (uint8_t k = 0; k < 4; ++k)
        note_on(engine, note(0, 60 + k));
    engine.voices[0].status = VOICE_DYING;
    engine.voices[1].status = VOICE_RELEASED;
    engine.voices[2].status = VOICE_SUSTAINED;
    // The four voices are taken, so the next note has to steal. Voice 1 is released and ties at 10
    // with sustained voice 2, and the lower index wins. Voice 0 is dying and is passed over.
    engine.voices[1].left_amp = engine.voices[2].left_amp = 10;
    engine.voices[3].left_amp = 1;   // quieter, but held
    note_on(engine, note(0, 70));
    EXPECT_EQ(engine.voices[1].note, 70);
    EXPECT_EQ(engine.voices[1].status, VOICE_ON);
    EXPECT_EQ(engine.voices[2].note, 62);

    // PAN_BOTH voices count their louder side.
    engine.voices[2].status = VOICE_RELEASED;
    engine.voices[2].pan_mode = PAN_BOTH;
    engine.voices[2].left_amp = 1;
    engine.voices[2].right_amp = 50;
    engine.voices[0].status = VOICE_RELEASED;
    // Voice 2 counts as 50, its right side, so voice 0 at 49 is the quieter. Comparing left sides
    // alone would take voice 2 at 1.
    engine.voices[0].pan_mode = PAN_LEFT;
    engine.voices[0].left_amp = 49;
    note_on(engine, note(0, 71));
    EXPECT_EQ(engine.voices[0].note, 71);

    // All held or dying: the note is dropped.
    for (int32_t i = 0; i < 4; ++i)
        engine.voices[i].status = i == 3 ? VOICE_DYING : VOICE_ON;
    note_on(engine, note(0, 80));
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_NE(engine.voices[i].note, 80);
}

TEST_F(Voices, VelocityScalesTheVibratoDepthAndOneDrawVariesItsRate)
{
    // Scale: (velocity clamped to 64..100 − 64) × 0.0625 + 0.7; 82 gives 18 × 0.0625 + 0.7 = 1.825.
    // Sweep count: trunc(2.95 / scale × 31 × 0.1): 0.7 → 4.214 × 3.1 = 13.06 → 13;
    // 1.825 → 1.616 × 3.1 = 5.01 → 5; 2.95 → 1 × 3.1 → 3.
    const struct {
        uint8_t velocity;
        double scale;
        int32_t sweep_count;
    } cases[] = {{0, 0.7, 13}, {64, 0.7, 13}, {82, 1.825, 5}, {100, 2.95, 3}, {127, 2.95, 3}};
    piano_.samples[0].vibrato_phase_increment = 1001;
    piano_.samples[0].vibrato_sweep = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.velocity));
        clear_voices(engine);
        // From state 0 the next state is 0 × 214013 + 2531011 = 2531011, and 2531011 >> 16 = 38.
        // Setting it in each pass gives the cases the same draw.
        engine.random_state = 0;   // first draw: 38
        start_voice(engine, note(0, 60, c.velocity), engine.voices[0]);
        EXPECT_EQ(engine.voices[0].vibrato_depth_scale, c.scale);
        EXPECT_EQ(engine.voices[0].vibrato_sweep_count, c.sweep_count);
        // 38 AND 1023 = 38; d = 7 − (38 AND 15) = 7 − 6 = 1; 1001 + 1 × 1001 / 100 = 1001 + 10.
        EXPECT_EQ(engine.voices[0].vibrato_phase, 38);
        EXPECT_EQ(engine.voices[0].vibrato_phase_increment, 1011);
    }
    // From 1106308330 the next state is 1106308330 × 214013 + 2531011 = 55126 × 2^32 + 5,
    // so the draw is 5 >> 16 = 0: d = −7, and −7 × 1001 / 100 = −70.07 truncates toward zero.
    engine.random_state = 1106308330;
    start_voice(engine, note(0, 60), engine.voices[0]);
    EXPECT_EQ(engine.voices[0].vibrato_phase, 0);
    EXPECT_EQ(engine.voices[0].vibrato_phase_increment, 1001 - 70);
}

TEST_F(Voices, PanningModesAndVolumes)
{
    // Velocity 127, channel volume 90, expression 127, sample volume and gain 1.0:
    // a = 127 × 118 × 127 (the curve at 127, 90, 127) = 1903222, × 7.322852866311069e-07
    // = 1.3937014677926287. Centre: a / 2. Both sides: right = pan × a / 128, left = a − right;
    // e.g. pan 5: 5 × a / 128 = 0.0544414635856496, a − that = 1.339260004206979.
    const double a = 1.3937014677926287;
    // The cases stand on both sides of each switch: left up to 4, both sides from 5 to 60, centre
    // from 61 to 67, both again from 68 to 123, right from 124.
    const struct {
        int32_t pan;
        int32_t mode;
        double left, right;   // right only in PAN_BOTH
    } cases[] = {{0, PAN_LEFT, a, 0},
                 {4, PAN_LEFT, a, 0},
                 {5, PAN_BOTH, 1.339260004206979, 0.05444146358564956},
                 {60, PAN_BOTH, 0.740403904764834, 0.6532975630277947},
                 {61, PAN_CENTRE, 0.6968507338963144, 0},
                 {64, PAN_CENTRE, 0.6968507338963144, 0},
                 {67, PAN_CENTRE, 0.6968507338963144, 0},
                 {68, PAN_BOTH, 0.6532975630277947, 0.740403904764834},
                 {123, PAN_BOTH, 0.05444146358564961, 1.339260004206979},
                 {124, PAN_RIGHT, a, 0},
                 {127, PAN_RIGHT, a, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pan);
        clear_voices(engine);
        engine.channels[0].panning = c.pan;
        note_on(engine, note(0, 60, 127));
        const Voice& v = engine.voices[0];
        EXPECT_EQ(v.pan_mode, c.mode);
        // A voice with a single level keeps it in left_volume, even for PAN_RIGHT. With both
        // sides, left is what remains after subtracting right, so its value at pan 123 ends in 961
        // where the mirrored right value at pan 5 ends in 956, a rounding difference that the
        // exact comparison expects.
        EXPECT_EQ(v.left_volume, c.left);
        if (c.mode == PAN_BOTH) {
            EXPECT_EQ(v.right_volume, c.right);
        }
    }
    // Mono output puts every voice in the centre.
    use_capture_driver(44100, ENCODING_16BIT | ENCODING_MONO);
    clear_voices(engine);
    // Pan 0 gives PAN_LEFT in stereo, so a centred voice here must come from the mono output.
    engine.channels[0].panning = 0;
    note_on(engine, note(0, 60));
    EXPECT_EQ(engine.voices[0].pan_mode, PAN_CENTRE);
}

TEST_F(Voices, PitchBendWithRangeTwo)
{
    // Bend 0: t = 8192 × 2 = 16384, ratio 2^(2/12) × 2^(0/3072) = 1.122462048309373,
    //   440000 / ratio = 391995.44 → 391995.
    // Bend 16383: t = 8191 × 2 = 16382, ratio 2^(1/12) × 2^(255/3072) = 1.0594630943592953 ×
    //   1.0592240705916123 = 1.1222088114488382, 440000 × ratio = 493771.88 → 493771.
    // Increment: (44100 × 16384) / (44100 × 261626) = 0.06262374534641052 per mHz, so
    //   440000 → 27554.45 → 27554, 391995 → 24548.2 → 24548, 493771 → 30921.79 → 30921.
    const struct {
        int32_t bend;
        int32_t frequency;
        int32_t increment;
    } cases[] = {
        {8192, 440000, 27554},
        {0, 391995, 24548},
        {16383, 493771, 30921},
        {16384, 440000, 27554},   // outside 14 bits: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bend);
        clear_voices(engine);
        engine.channels[0].pitch_bend = 8192;
        engine.channels[0].bend_factor = 0.0;
        note_on(engine, note(0, 69));
        Voice& v = engine.voices[0];
        // The bend changes under a note that started unbent, so update_channel_pitch must retune a
        // sounding voice. The factor is put back to 0.0 with the bend; multiplying by that would
        // give frequency 0, so the expected values need it worked out from pitch_bend.
        engine.channels[0].pitch_bend = c.bend;
        engine.channels[0].bend_factor = 0.0;
        update_channel_pitch(engine, 0);
        EXPECT_EQ(v.frequency, c.frequency);
        EXPECT_EQ(v.sample_increment, c.increment);
    }
    // Running backwards, the new increment keeps its direction.
    engine.voices[0].sample_increment = -5;
    // The size of the increment is worked out again from the frequency, and the check concerns its
    // sign alone.
    update_frequency(engine, engine.voices[0]);
    EXPECT_LT(engine.voices[0].sample_increment, 0);
}

TEST_F(Voices, ReleasedVoicesKeepTheirVolumeWhenTheChannelChanges)
{
    note_on(engine, note(0, 60));
    note_on(engine, note(0, 62));
    // Read before the release, since update_channel_volumes must leave voice 0 at this level while
    // it silences voice 1, whose left_amp follows in the same call.
    const double released_volume = engine.voices[0].left_volume;
    release_voice(engine.voices[0]);
    engine.channels[0].volume = 0;
    update_channel_volumes(engine, 0);
    EXPECT_EQ(engine.voices[0].left_volume, released_volume);
    EXPECT_EQ(engine.voices[1].left_volume, 0.0);
    EXPECT_EQ(engine.voices[1].left_amp, 0);
}

TEST_F(Voices, NoteOffPedalAndChannelOperations)
{
    engine.channels[0].sustain = 127;
    note_on(engine, note(0, 60));
    note_on(engine, note(0, 60));
    // The same key on another channel: this voice shows that the calls on channel 0 leave channel
    // 1 alone.
    note_on(engine, note(1, 60));
    note_off(engine, MidiEvent{0, 0, EV_NOTE_OFF, 60, 0});
    EXPECT_EQ(engine.voices[0].status, VOICE_SUSTAINED);
    EXPECT_EQ(engine.voices[1].status, VOICE_ON) << "one note-off releases one voice";
    note_off(engine, MidiEvent{0, 0, EV_NOTE_OFF, 61, 0});   // not sounding: nothing happens
    EXPECT_EQ(engine.voices[1].status, VOICE_ON);
    engine.channels[0].sustain = 0;
    release_sustained(engine, 0);
    EXPECT_EQ(engine.voices[0].status, VOICE_RELEASED);
    all_notes_off(engine, 0);
    EXPECT_EQ(engine.voices[1].status, VOICE_RELEASED);
    EXPECT_EQ(engine.voices[2].status, VOICE_ON);

    key_pressure(engine, MidiEvent{0, 1, EV_KEY_PRESSURE, 60, 10});
    EXPECT_EQ(engine.voices[2].velocity, 10);
    all_sounds_off(engine, 1);
    EXPECT_EQ(engine.voices[2].status, VOICE_DYING);
    // Both voices on channel 0 are released by now, unlike voice 2, which was still on when the
    // call for its channel made it VOICE_DYING.
    all_sounds_off(engine, 0);
    EXPECT_EQ(engine.voices[0].status, VOICE_RELEASED) << "released voices finish on their own";
}

TEST_F(Voices, ResetControllersLeavesBankProgramPanAndRange)
{
    Channel& c = engine.channels[3];
    // The values are matched to fields by position, so a field added or moved in Channel shifts
    // them. c is a reference into the engine, so the checks read what the reset left there. The
    // four kept fields start with the distinct numbers 4, 7, 30 and 12, which tells them apart.
    c = Channel{4, 7, 10, 20, 30, 127, 0, 12, 1.5};
    reset_channel_controllers(engine, 3);
    EXPECT_EQ(c.bank, 4);
    EXPECT_EQ(c.program, 7);
    EXPECT_EQ(c.panning, 30);
    EXPECT_EQ(c.bend_range, 12);
    EXPECT_EQ(c.volume, 90);
    EXPECT_EQ(c.expression, 127);
    EXPECT_EQ(c.sustain, 0);
    EXPECT_EQ(c.pitch_bend, 8192);
    EXPECT_EQ(c.bend_factor, 0.0);
}

}  // namespace
