#include <gtest/gtest.h>

#include <vector>

#include "engine/controllers.h"
#include "engine/voices.h"
#include "instruments/patch_config.h"
#include "records/engine_state.h"
#include "records/random.h"
#include "synth/tables.h"
#include "tests/support/bank_tables.h"
#include "tests/support/capture_driver.h"
#include "tests/support/sample_fixture.h"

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
        saved_output_ = current_output;
        use_capture_driver(44100, ENCODING_16BIT);
        reset_bank_tables();
        default_program = 0;
        drum_channel = 9;
        output_gain = 1.0;
        reset_all_channels();
        clear_voices();
        (*melodic_banks[0])[0].instrument = &piano_.instrument;
        (*drum_sets[0])[36].instrument = &drum_.instrument;
    }
    void TearDown() override
    {
        reset_bank_tables();
        clear_voices();
        set_current_output(saved_output_);
    }

    TestSample low_{std::vector<int16_t>(100, 1), MODE_LOOPING, 0, 100};
    TestSample high_{std::vector<int16_t>(100, 2), MODE_LOOPING, 0, 100};
    TestSample kick_{std::vector<int16_t>(100, 3)};
    TestInstrument piano_{{low_.sample, high_.sample}};
    TestInstrument drum_{{kick_.sample}};
    OutputDriver* saved_output_ = nullptr;
};

TEST_F(Voices, NotesPickTheSampleWhoseRangeHoldsTheirFrequency)
{
    piano_.samples[0].low_freq = 0;
    piano_.samples[0].high_freq = note_frequency[60];
    piano_.samples[1].low_freq = note_frequency[60];
    piano_.samples[1].high_freq = note_frequency[72];
    const struct {
        uint8_t key;
        int32_t sample;
    } cases[] = {{59, 0}, {60, 1}, {71, 1}, {72, 1}, {127, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.key));
        clear_voices();
        note_on(note(0, c.key));
        ASSERT_EQ(voices[0].status, VOICE_ON);
        EXPECT_EQ(voices[0].sample, &piano_.samples[c.sample]);
        EXPECT_EQ(voices[0].base_frequency, note_frequency[c.key]);
    }
    // In a gap between ranges the sample below the gap plays.
    piano_.samples[1].low_freq = note_frequency[64];
    clear_voices();
    note_on(note(0, 62));
    EXPECT_EQ(voices[0].sample, &piano_.samples[0]);
}

TEST_F(Voices, DrumsFallBackToSetZeroThenSilence)
{
    drum_sets[3] = nullptr;
    channels[9].bank = 3;   // a drum set the configuration never made
    note_on(note(9, 36));
    EXPECT_EQ(voices[0].sample, &drum_.samples[0]);
    clear_voices();
    note_on(note(9, 38));
    EXPECT_EQ(voices[0].status, VOICE_FREE);
    // A melodic program missing everywhere is dropped too.
    channels[0].program = 5;
    note_on(note(0, 60));
    EXPECT_EQ(voices[0].status, VOICE_FREE);
}

TEST_F(Voices, StealingTakesTheQuietestReleasedVoiceEarliestOnATie)
{
    voice_count = 4;
    for (uint8_t k = 0; k < 4; ++k)
        note_on(note(0, 60 + k));
    voices[0].status = VOICE_DYING;
    voices[1].status = VOICE_RELEASED;
    voices[2].status = VOICE_SUSTAINED;
    voices[1].left_amp = voices[2].left_amp = 10;
    voices[3].left_amp = 1;   // quieter, but held
    note_on(note(0, 70));
    EXPECT_EQ(voices[1].note, 70);
    EXPECT_EQ(voices[1].status, VOICE_ON);
    EXPECT_EQ(voices[2].note, 62);

    // PAN_BOTH voices count their louder side.
    voices[2].status = VOICE_RELEASED;
    voices[2].pan_mode = PAN_BOTH;
    voices[2].left_amp = 1;
    voices[2].right_amp = 50;
    voices[0].status = VOICE_RELEASED;
    voices[0].pan_mode = PAN_LEFT;
    voices[0].left_amp = 49;
    note_on(note(0, 71));
    EXPECT_EQ(voices[0].note, 71);

    // All held or dying: the note is dropped.
    for (int32_t i = 0; i < 4; ++i)
        voices[i].status = i == 3 ? VOICE_DYING : VOICE_ON;
    note_on(note(0, 80));
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_NE(voices[i].note, 80);
}

TEST_F(Voices, VelocityScalesTheVibratoDepthAndOneDrawVariesItsRate)
{
    const struct {
        uint8_t velocity;
        double scale;
    } cases[] = {{0, 0.7}, {64, 0.7}, {82, 1.825}, {100, 2.95}, {127, 2.95}};
    piano_.samples[0].vibrato_phase_increment = 1000;
    piano_.samples[0].vibrato_sweep = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.velocity));
        clear_voices();
        random_state = 0;   // first draw: 38
        start_voice(note(0, 60, c.velocity), voices[0]);
        EXPECT_EQ(voices[0].vibrato_depth_scale, c.scale);
        EXPECT_EQ(voices[0].vibrato_sweep_count, static_cast<int32_t>(2.95 / c.scale * 31 * 0.1));
        EXPECT_EQ(voices[0].vibrato_phase, 38);
        EXPECT_EQ(voices[0].vibrato_phase_increment, 1000 + (7 - (38 & 15)) * 1000 / 100);
    }
    // A state whose next draw is 0 gives -7.
    for (uint32_t s = 0;; ++s) {
        random_state = s;
        if (random_number() == 0) {
            random_state = s;
            break;
        }
    }
    start_voice(note(0, 60), voices[0]);
    EXPECT_EQ(voices[0].vibrato_phase, 0);
    EXPECT_EQ(voices[0].vibrato_phase_increment, 1000 - 70);
}

TEST_F(Voices, PanningModesAndVolumes)
{
    const struct {
        int32_t pan;
        int32_t mode;
    } cases[] = {{0, PAN_LEFT}, {4, PAN_LEFT}, {5, PAN_BOTH}, {60, PAN_BOTH}, {61, PAN_CENTRE},
                 {64, PAN_CENTRE}, {67, PAN_CENTRE}, {68, PAN_BOTH}, {123, PAN_BOTH}, {124, PAN_RIGHT}, {127, PAN_RIGHT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pan);
        clear_voices();
        channels[0].panning = c.pan;
        note_on(note(0, 60, 127));
        const Voice& v = voices[0];
        EXPECT_EQ(v.pan_mode, c.mode);
        const double a = 127.0 * volume_curve[90] * 127 * 1.0 * 1.0 * 7.322852866311069e-07;
        if (c.mode == PAN_CENTRE) {
            EXPECT_EQ(v.left_volume, a * 0.5);
        } else if (c.mode == PAN_BOTH) {
            EXPECT_EQ(v.right_volume, c.pan * a * 0.0078125);
            EXPECT_EQ(v.left_volume, a - c.pan * a * 0.0078125);
        } else {
            EXPECT_EQ(v.left_volume, a);
        }
    }
    // Mono output puts every voice in the centre.
    use_capture_driver(44100, ENCODING_16BIT | ENCODING_MONO);
    clear_voices();
    channels[0].panning = 0;
    note_on(note(0, 60));
    EXPECT_EQ(voices[0].pan_mode, PAN_CENTRE);
}

TEST_F(Voices, PitchBendWithRangeTwo)
{
    const int32_t base = note_frequency[69];
    const struct {
        int32_t bend;
        int32_t frequency;
    } cases[] = {
        {8192, base},
        {0, static_cast<int32_t>(base / (semitone_ratio[2] * fine_ratio[0]))},
        {16383, static_cast<int32_t>(base * (semitone_ratio[1] * fine_ratio[255]))},
        {16384, base},   // outside 14 bits: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bend);
        clear_voices();
        channels[0].pitch_bend = 8192;
        channels[0].bend_factor = 0.0;
        note_on(note(0, 69));
        Voice& v = voices[0];
        channels[0].pitch_bend = c.bend;
        channels[0].bend_factor = 0.0;
        update_channel_pitch(0);
        EXPECT_EQ(v.frequency, c.frequency);
        EXPECT_EQ(v.sample_increment, static_cast<int32_t>(v.increment_ratio * c.frequency));
    }
    // Running backwards, the new increment keeps its direction.
    voices[0].sample_increment = -5;
    update_frequency(voices[0]);
    EXPECT_LT(voices[0].sample_increment, 0);
}

TEST_F(Voices, ReleasedVoicesKeepTheirVolumeWhenTheChannelChanges)
{
    note_on(note(0, 60));
    note_on(note(0, 62));
    const double released_volume = voices[0].left_volume;
    release_voice(voices[0]);
    channels[0].volume = 0;
    update_channel_volumes(0);
    EXPECT_EQ(voices[0].left_volume, released_volume);
    EXPECT_EQ(voices[1].left_volume, 0.0);
    EXPECT_EQ(voices[1].left_amp, 0);
}

TEST_F(Voices, NoteOffPedalAndChannelOperations)
{
    channels[0].sustain = 127;
    note_on(note(0, 60));
    note_on(note(0, 60));
    note_on(note(1, 60));
    note_off(MidiEvent{0, 0, EV_NOTE_OFF, 60, 0});
    EXPECT_EQ(voices[0].status, VOICE_SUSTAINED);
    EXPECT_EQ(voices[1].status, VOICE_ON) << "one note-off releases one voice";
    note_off(MidiEvent{0, 0, EV_NOTE_OFF, 61, 0});   // not sounding: nothing happens
    EXPECT_EQ(voices[1].status, VOICE_ON);
    channels[0].sustain = 0;
    release_sustained(0);
    EXPECT_EQ(voices[0].status, VOICE_RELEASED);
    all_notes_off(0);
    EXPECT_EQ(voices[1].status, VOICE_RELEASED);
    EXPECT_EQ(voices[2].status, VOICE_ON);

    key_pressure(MidiEvent{0, 1, EV_KEY_PRESSURE, 60, 10});
    EXPECT_EQ(voices[2].velocity, 10);
    all_sounds_off(1);
    EXPECT_EQ(voices[2].status, VOICE_DYING);
    all_sounds_off(0);
    EXPECT_EQ(voices[0].status, VOICE_RELEASED) << "released voices finish on their own";
}

TEST_F(Voices, ResetControllersLeavesBankProgramPanAndRange)
{
    Channel& c = channels[3];
    c = Channel{4, 7, 10, 20, 30, 127, 0, 12, 1.5};
    reset_channel_controllers(3);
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
