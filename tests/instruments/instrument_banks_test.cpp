/*
 * Takes bank slots from configuration text to loaded instruments and back to empty, on the one
 * global engine. A test defines slots with configure(), marks those a song would use with
 * INSTRUMENT_NEEDED and calls load_needed_instruments, which turns each mark into an instrument or
 * a null and returns how many slots failed. free_song_instruments then empties the slots. The
 * default instrument lives outside the banks and is tested on its own. The engine outlives each
 * test, so the fixture puts back the fields it changes and resets the bank tables on both sides.
 */
#include "instruments/instrument_banks.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "instruments/patch_config.h"
#include "instruments/patch_loader.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/instrument.h"
#include "records/output_driver.h"
#include "tests/support/bank_tables.h"
#include "tests/support/patch_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

// A slot's pointer has three states: null for empty, the INSTRUMENT_NEEDED mark, and a real
// instrument. The mark is not null, so both values must be excluded before a test reads through
// the pointer.
bool loaded(const InstrumentSlot& slot)
{
    return slot.instrument != nullptr && slot.instrument != INSTRUMENT_NEEDED;
}

class InstrumentBanks : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        reset_bank_tables();
        saved_rate_ = engine.current_output->rate;
        saved_control_rate_ = engine.control_rate;
        saved_default_ = engine.default_instrument;
        saved_program_ = engine.default_program;
        // Loading a default releases the one before it, and TearDown releases what is left, so
        // leaving the old pointer here would free the instrument that saved_default_ still names.
        engine.default_instrument = nullptr;
        engine.default_program = 0;
        engine.current_output->rate = 44100;
        engine.control_rate = 1230;

        // Eight values give a data_length of 8 * 16384 and take 8 frames of the preparation budget
        // at the sample's own pitch. two.pat differs in its sample count, which shows a test which
        // file was loaded.
        const int16_t values[] = {0, 1000, 2000, 1000, 0, -1000, -2000, -1000};
        PatchFile one;
        one.samples = {pcm16_sample(values)};
        dir_.write("one.pat", patch_bytes(one));
        PatchFile two;
        two.samples = {pcm16_sample(values), pcm16_sample(values)};
        dir_.write("two.pat", patch_bytes(two));
    }

    void TearDown() override
    {
        // The instruments go first, while the tables that lead to them are still filled. The
        // default is in no table, so it is released by itself before the saved pointer overwrites
        // it.
        free_song_instruments(engine);
        reset_bank_tables();
        release_instrument(engine.default_instrument);
        engine.default_instrument = saved_default_;
        engine.default_program = saved_program_;
        engine.current_output->rate = saved_rate_;
        engine.control_rate = saved_control_rate_;
    }

    // Gives the path without its extension, because the loader appends .pat itself.
    std::string patch(const std::string& name) const { return dir_.file(name); }

    void configure(const std::string& text)
    {
        const std::string path = dir_.write("test.cfg", text);
        // A failed ASSERT leaves only this helper; the calling test goes on with whatever lines
        // were read.
        ASSERT_EQ(read_patch_config(engine, path.c_str()), 0) << recorded_text();
    }

    TempDir dir_;

private:
    int32_t saved_rate_ = 0;
    int32_t saved_control_rate_ = 0;
    Instrument* saved_default_ = nullptr;
    int32_t saved_program_ = 0;
};

// Program 5 exists in bank 0 only. The slot in bank 8 fails and is cleared, which is the 1
// returned, and the same call loads program 5 of bank 0 although the test never marked it.
TEST_F(InstrumentBanks, MissingProgramFallsBackToBankZeroInTheSamePass)
{
    configure("bank 0\n5 " + patch("one") + "\nbank 8\n1 " + patch("one") + "\n");
    (*engine.melodic_banks[8])[5].instrument = INSTRUMENT_NEEDED;

    EXPECT_EQ(load_needed_instruments(engine), 1);
    EXPECT_EQ((*engine.melodic_banks[8])[5].instrument, nullptr);
    EXPECT_TRUE(loaded((*engine.melodic_banks[0])[5]));
    EXPECT_EQ((*engine.melodic_banks[8])[1].instrument, nullptr);   // defined but not needed
    EXPECT_TRUE(recorder().boxes.empty());
}

// Bank 0 has program 4 but not 5, so the slot in bank 8 fails, passes its need to bank 0, and that
// slot fails as well: two failures from one mark.
TEST_F(InstrumentBanks, NoProgramInEitherBankCountsBothSlots)
{
    configure("bank 0\n4 " + patch("one") + "\nbank 8\n1 " + patch("one") + "\n");
    (*engine.melodic_banks[8])[5].instrument = INSTRUMENT_NEEDED;

    EXPECT_EQ(load_needed_instruments(engine), 2);
    EXPECT_EQ((*engine.melodic_banks[8])[5].instrument, nullptr);
    EXPECT_EQ((*engine.melodic_banks[0])[5].instrument, nullptr);
    EXPECT_EQ((*engine.melodic_banks[0])[4].instrument, nullptr);
}

// Melodic bank 0 also defines 38, from two.pat, to show that a drum key falls back within the drum
// sets. Without note= the drum's own key becomes the fixed note, hence 38.
TEST_F(InstrumentBanks, DrumKeyFallsBackToDrumSetZero)
{
    configure("drumset 0\n38 " + patch("one") + "\ndrumset 8\n36 " + patch("one") + "\nbank 0\n38 " +
              patch("two") + "\n");
    (*engine.drum_sets[8])[38].instrument = INSTRUMENT_NEEDED;

    EXPECT_EQ(load_needed_instruments(engine), 1);
    ASSERT_TRUE(loaded((*engine.drum_sets[0])[38]));
    EXPECT_EQ((*engine.drum_sets[0])[38].instrument->samples[0].note, 38);
    EXPECT_EQ((*engine.melodic_banks[0])[38].instrument, nullptr);
}

// A drum slot is prepared for its key number unless note= overrides it (key 40 gets 45). A melodic
// slot has a fixed note only when note= is given, so program 0 keeps note 0 and its rate of 44100.
// amp=50 arrives as volume 0.5 and pan=left as panning 0.
TEST_F(InstrumentBanks, SlotValuesReachTheLoader)
{
    configure("drumset 0\n38 " + patch("one") + "\n40 " + patch("one") + " note=45\n41 " + patch("absent") +
              "\nbank 0\n0 " + patch("one") + "\n1 " + patch("one") + " note=50\n2 " + patch("two") +
              " amp=50 pan=left\n");
    for (const int key : {38, 40, 41})
        (*engine.drum_sets[0])[key].instrument = INSTRUMENT_NEEDED;
    for (const int program : {0, 1, 2})
        (*engine.melodic_banks[0])[program].instrument = INSTRUMENT_NEEDED;

    EXPECT_EQ(load_needed_instruments(engine), 1);   // the absent patch
    EXPECT_EQ((*engine.drum_sets[0])[41].instrument, nullptr);

    struct Expect {
        InstrumentSlot& slot;
        uint8_t note;
        int32_t sample_rate;   // 0 once prepared for the fixed key
    };
    const Expect expects[] = {
        {(*engine.drum_sets[0])[38], 38, 0},
        {(*engine.drum_sets[0])[40], 45, 0},
        {(*engine.melodic_banks[0])[0], 0, 44100},
        {(*engine.melodic_banks[0])[1], 50, 0},
    };
    for (const Expect& e : expects) {
        ASSERT_TRUE(loaded(e.slot));
        EXPECT_EQ(e.slot.instrument->samples[0].note, e.note);
        EXPECT_EQ(e.slot.instrument->samples[0].sample_rate, e.sample_rate);
    }

    const InstrumentSlot& adjusted = (*engine.melodic_banks[0])[2];
    ASSERT_TRUE(loaded(adjusted));
    ASSERT_EQ(adjusted.instrument->sample_count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(adjusted.instrument->samples[i].volume, 0.5);
        EXPECT_EQ(adjusted.instrument->samples[i].panning, 0);
    }
}

TEST_F(InstrumentBanks, EverySlotIsEmptyAfterTheSong)
{
    configure("bank 0\n0 " + patch("one") + "\n1 " + patch("absent") + "\nbank 3\n7 " + patch("two") +
              "\ndrumset 9\n35 " + patch("one") + "\n");
    (*engine.melodic_banks[0])[0].instrument = INSTRUMENT_NEEDED;
    (*engine.melodic_banks[0])[1].instrument = INSTRUMENT_NEEDED;
    (*engine.melodic_banks[3])[7].instrument = INSTRUMENT_NEEDED;
    (*engine.drum_sets[9])[35].instrument = INSTRUMENT_NEEDED;
    EXPECT_EQ(load_needed_instruments(engine), 1);
    ASSERT_TRUE(loaded((*engine.melodic_banks[3])[7]));
    ASSERT_TRUE(loaded((*engine.drum_sets[9])[35]));
    // A mark left by a song that never loaded is cleared too.
    (*engine.melodic_banks[3])[9].instrument = INSTRUMENT_NEEDED;

    free_song_instruments(engine);
    // A table that was never created is null and is skipped. The walk covers the slots that
    // loaded, the one whose patch is absent, and the late mark in bank 3.
    for (auto* tables : {&engine.melodic_banks, &engine.drum_sets}) {
        for (int32_t b = 0; b < 128; ++b) {
            if ((*tables)[b] == nullptr)
                continue;
            for (int32_t s = 0; s < 128; ++s) {
                SCOPED_TRACE(testing::Message() << "table " << b << " slot " << s);
                EXPECT_EQ((*(*tables)[b])[s].instrument, nullptr);
            }
        }
    }
}

// A failed load changes neither the pointer nor default_program, whether or not a default is
// already set. A successful one sets default_program to -1 and replaces the earlier instrument.
TEST_F(InstrumentBanks, DefaultInstrument)
{
    EXPECT_EQ(load_default_instrument(engine, patch("absent").c_str()), -1);
    EXPECT_EQ(engine.default_instrument, nullptr);
    EXPECT_EQ(engine.default_program, 0);

    ASSERT_EQ(load_default_instrument(engine, patch("one").c_str()), 0);
    ASSERT_NE(engine.default_instrument, nullptr);
    EXPECT_EQ(engine.default_instrument->sample_count, 1);
    EXPECT_EQ(engine.default_program, -1);

    // The first is released (the leak checker would see it otherwise).
    ASSERT_EQ(load_default_instrument(engine, patch("two").c_str()), 0);
    ASSERT_NE(engine.default_instrument, nullptr);
    EXPECT_EQ(engine.default_instrument->sample_count, 2);

    Instrument* const kept = engine.default_instrument;
    EXPECT_EQ(load_default_instrument(engine, patch("absent").c_str()), -1);
    EXPECT_EQ(engine.default_instrument, kept);
    EXPECT_EQ(engine.default_program, -1);

    // Not part of any bank: the per-song release leaves it alone.
    free_song_instruments(engine);
    EXPECT_EQ(engine.default_instrument, kept);
    EXPECT_EQ(engine.default_instrument->samples[1].data_length, 8 * 16384);
}


// The song's budget starts again with each song's loading, and drum keys count one by
// one: each loads its own prepared copy of the patch.
TEST_F(InstrumentBanks, EachSongHasItsOwnPreparationBudget)
{
    const PreparationBudget saved = engine.preparation_budget;
    engine.preparation_budget = {.patch_frames = 100, .song_frames = 20};   // "one" at its own key: 8 values
    configure("drumset 0\n60 " + patch("one") + "\n61 " + patch("one") + " note=60\n62 " + patch("one") +
              " note=60\n");
    // Each key takes 8 frames: 8, then 16, then 24, which passes 20, so key 62 is refused with one
    // recorded line and 16 stay counted. The second pass gives the same result only if the count
    // starts again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (int key = 60; key <= 62; ++key)
            (*engine.drum_sets[0])[key].instrument = INSTRUMENT_NEEDED;
        recorder().lines.clear();
        EXPECT_EQ(load_needed_instruments(engine), 1);
        EXPECT_TRUE(loaded((*engine.drum_sets[0])[60]));
        EXPECT_TRUE(loaded((*engine.drum_sets[0])[61]));
        EXPECT_EQ((*engine.drum_sets[0])[62].instrument, nullptr);
        EXPECT_EQ(song_prepared_frames(engine), 16);
        EXPECT_EQ(recorder().lines.size(), 1u) << recorded_text();
        free_song_instruments(engine);
    }
    engine.preparation_budget = saved;
}

// After a stop the marked slots are cleared without loading, and none is recorded as a
// patch that failed: the song is not going to play.
TEST_F(InstrumentBanks, StopClearsTheMarksWithoutRecordingFailures)
{
    configure("bank 0\n0 " + patch("one") + "\n1 " + patch("two") + "\n");
    (*engine.melodic_banks[0])[0].instrument = INSTRUMENT_NEEDED;
    (*engine.melodic_banks[0])[1].instrument = INSTRUMENT_NEEDED;
    request_stop(SIGTERM);
    // The stop request is shared state, so it is cleared straight after this call, before the
    // checks. The return value still counts both cleared marks, while failed_slot_count stays 0.
    const int32_t failures = load_needed_instruments(engine);
    clear_stop_request();
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(engine.failed_slot_count, 0);
    EXPECT_EQ((*engine.melodic_banks[0])[0].instrument, nullptr);
    EXPECT_EQ((*engine.melodic_banks[0])[1].instrument, nullptr);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
}

}  // namespace
