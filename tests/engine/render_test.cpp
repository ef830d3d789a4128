/*
 * Runs MIDI files through render_file on a shared engine and checks the result code, the calls
 * recorded by the control interface and, for a long song, the WAV file that comes out. Other cases
 * look at the steps around a render: filling a ControlInterface, clearing song state and switching
 * the current output. The recording control is installed before rendering, because the
 * expectations read its recorder. Driver records changed here are restored before
 * set_current_output, which copies their settings into the engine.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/render.h"
#include "output/drivers.h"
#include "output/engine_setup.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include <sndfile.h>

#include <string>
#include <vector>

#include "output/wav_driver.h"
#include "tests/support/midi_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

TEST(ControlInterfaceInit, ZeroesTheWordsAndStoresTheNineOperations)
{
    install_recording_control();
    const ControlInterface source = *engine.control_interface;
    ControlInterface record;
    // Filling the record with nonzero bytes means that the two zero words checked below must have
    // been written by control_interface_init.
    std::memset(static_cast<void*>(&record), 0xAB, sizeof record);
    control_interface_init(&record, source);
    EXPECT_EQ(record.reserved_word, 0);
    EXPECT_EQ(record.opened, 0);
    EXPECT_EQ(record.open, source.open);
    EXPECT_EQ(record.message, source.message);
    EXPECT_EQ(record.open(1, 2), 0);
}

TEST(RenderFile, AMissingFileIsAnErrorWithoutAMessage)
{
    install_recording_control();
    EXPECT_EQ(render_file(engine, "orvastel-no-such-song.mid"), CC_ERROR);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    EXPECT_TRUE(recorder().boxes.empty());
    EXPECT_TRUE(recorder().file_names.empty());
}

// Whatever a song leaves behind, the next one's start takes back.
TEST(BeginSong, PutsBackWhatTheLastSongLeft)
{
    const EngineHandle e = create_engine();
    e->random_state = 12345;
    e->reader.running_channel = 3;
    e->reader.running_kind = 4;
    e->reader.selector_a[2] = 101;
    e->reader.selector_b[15] = 7;
    e->melodic_bank_0[7].instrument = INSTRUMENT_NEEDED;
    e->drum_set_0[36].instrument = INSTRUMENT_NEEDED;
    e->failed_slot_count = 2;

    begin_song(*e, 77);
    EXPECT_EQ(e->random_state, 77u);
    EXPECT_EQ(e->reader.running_channel, 0);
    EXPECT_EQ(e->reader.running_kind, 0);
    EXPECT_EQ(e->reader.selector_a, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(e->reader.selector_b, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(e->melodic_bank_0[7].instrument, nullptr);
    EXPECT_EQ(e->drum_set_0[36].instrument, nullptr);
    EXPECT_EQ(e->failed_slot_count, 0);
}

TEST(OutputSelection, EngineCopiesFollowTheDriverThatBecomesCurrent)
{
    OutputDriver* saved = engine.current_output;
    const OutputDriver wave_saved = engine.wave_out_driver, wav_saved = engine.wav_file_driver;
    engine.wave_out_driver.rate = 22050;
    engine.wave_out_driver.envelope_rate = 1000;
    engine.wave_out_driver.polyphony = 16;
    engine.wav_file_driver.rate = 44100;
    engine.wav_file_driver.envelope_rate = 1230;
    engine.wav_file_driver.polyphony = 128;

    // The samples per control step are the rate divided by the envelope rate with the fraction
    // dropped: 22050 / 1000 = 22.05 gives 22, and 44100 / 1230 = 35.85 gives 35.
    set_current_output(engine, &engine.wave_out_driver);
    EXPECT_EQ(engine.control_rate, 1000);
    EXPECT_EQ(engine.samples_per_control, 22);
    EXPECT_EQ(engine.voice_count, 16);
    set_current_output(engine, &engine.wav_file_driver);
    EXPECT_EQ(engine.current_output, &engine.wav_file_driver);
    EXPECT_EQ(engine.control_rate, 1230);
    EXPECT_EQ(engine.samples_per_control, 35);
    EXPECT_EQ(engine.voice_count, 128);

    EXPECT_EQ(engine.output_drivers[0], &engine.wave_out_driver);
    EXPECT_STREQ(engine.output_drivers[0]->id, "winaudio");
    EXPECT_STREQ(engine.output_drivers[1]->id, "waveout");
    EXPECT_EQ(engine.output_drivers[2], nullptr);

    // The drivers go back first: set_current_output takes its rates and polyphony from the driver,
    // so calling it earlier would leave the engine with this test's numbers.
    engine.wave_out_driver = wave_saved;
    engine.wav_file_driver = wav_saved;
    set_current_output(engine, saved);
}

}  // namespace

namespace {

// Makes the WAV driver current at 44100 Hz and 16 bits, the format that the frame arithmetic in
// the long-song test relies on.
class RenderSong : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_ = engine.current_output;
        wav_saved_ = engine.wav_file_driver;
        engine.wav_file_driver.rate = 44100;
        engine.wav_file_driver.encoding = ENCODING_16BIT;
        set_current_output(engine, &engine.wav_file_driver);
    }
    void TearDown() override
    {
        engine.wav_file_driver = wav_saved_;
        set_current_output(engine, saved_);
    }
    TempDir dir_;
    OutputDriver* saved_ = nullptr;
    OutputDriver wav_saved_{};
};

TEST_F(RenderSong, ACommandPendingWhenReadingEndsIsReturnedBeforeLoading)
{
    const std::string song = dir_.write(
        "a.mid", midi_file(0, 480, {MidiTrack().note_on(0, 0, 60, 100).note_off(480, 0, 60).end()}));
    // CC_VOLUME stands beside CC_STOP to show that a command which does not ask for a stop also
    // ends the render here and comes back as the result.
    for (const int32_t command : {int32_t{CC_STOP}, int32_t{CC_VOLUME}}) {
        SCOPED_TRACE(command);
        install_recording_control();
        recorder().commands = {{command, -10}};
        EXPECT_EQ(render_file(engine, song.c_str()), command);
        EXPECT_EQ(recorder().file_names, std::vector<std::string>{song});
        EXPECT_EQ(recorder().status_texts, std::vector<std::string>{"Reading MIDI"});
        EXPECT_TRUE(recorder().total_times.empty());
        EXPECT_EQ(recorder().read_count, 1);
    }
}

TEST_F(RenderSong, ANonMidiFileIsAnErrorWithTheReadersMessage)
{
    const std::string junk = dir_.write("junk.mid", "not a midi file at all");
    EXPECT_EQ(render_file(engine, junk.c_str()), CC_ERROR);
    ASSERT_EQ(recorder().boxes.size(), 1u);
    EXPECT_EQ(recorder().boxes[0].text, "Not a MIDI file");
}

// A song of four minutes in five tracks renders to a valid WAV file of its length plus
// one tail pass (no patches: nothing sounds), padded as the writer pads.
TEST_F(RenderSong, ARealLengthSongRendersToAWavFileOfItsLength)
{
    std::vector<MidiTrack> tracks(5);
    int32_t events = 0;
    const int32_t beats = 480;   // four minutes at 120 beats per minute
    for (int32_t ch = 0; ch < 5; ++ch) {
        tracks[ch].program(0, ch, ch * 8).controller(0, ch, 7, 100);
        for (int32_t b = 0; b < beats; ++b) {
            // A note lasts 240 ticks and the next starts 240 later, one per 480-tick beat. The
            // last ends at 479 × 480 + 240 = 230160, the tick count used for the length below.
            tracks[ch].note_on(b == 0 ? 0 : 240, ch, 48 + (b * 7 + ch) % 24, 90).note_off(240, ch, 48 + (b * 7 + ch) % 24);
            events += 2;
        }
        tracks[ch].end();
    }
    const std::string song = dir_.write("long.mid", midi_file(1, 480, tracks));
    set_wav_file_name(engine, song.c_str(), dir_.path().c_str());
    // The driver is opened and closed around render_file by the test itself. The file name has to
    // be set before the opening, and the closing comes before the file is read back.
    ASSERT_EQ(engine.wav_file_driver.open(engine), 0);
    EXPECT_EQ(render_file(engine, song.c_str()), CC_END_OF_SONG) << recorded_text();
    engine.wav_file_driver.close(engine);

    ASSERT_EQ(recorder().total_times.size(), 1u);
    const int32_t length = recorder().total_times[0];
    // At 120 beats per minute a tick is 22050 / 480 = 45.9375 samples, so the exact length is
    // 230160 × 45.9375 = 10572975. With 4800 note events, each losing less than one sample, the
    // shortest accepted length is 10568175.
    const double exact = (beats * 480 - 240) * 45.9375;   // the last note ends 240 ticks short of the beat grid
    EXPECT_LE(length, exact);
    EXPECT_GE(length, exact - events);   // each interval is truncated on its own

    SF_INFO info{};
    SNDFILE* sf = sf_open(dir_.file("long.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    // A quarter second of tail, 11025 frames, is added at 4 bytes a frame, then the size is
    // rounded up to whole blocks of 2352 bytes, or 588 frames. A length of 10572000 gives 10583025
    // frames, which round up to 17999 blocks, or 10583412 frames.
    const int64_t bytes = (static_cast<int64_t>(length) + 44100 / 4) * 4;
    EXPECT_EQ(info.frames, (bytes + 2351) / 2352 * 2352 / 4);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    sf_close(sf);
}

}  // namespace
