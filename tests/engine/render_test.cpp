#include <gtest/gtest.h>

#include <cstring>

#include "engine/control_interface.h"
#include "engine/engine_state.h"
#include "engine/render.h"
#include "output/output_driver.h"
#include "tests/support/recording_control.h"

namespace {

TEST(ControlInterfaceInit, ZeroesTheWordsAndStoresTheNineOperations)
{
    install_recording_control();
    const ControlInterface source = *control_interface;
    ControlInterface record;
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
    EXPECT_EQ(render_file("orvastel-no-such-song.mid"), CC_ERROR);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    EXPECT_TRUE(recorder().boxes.empty());
    EXPECT_TRUE(recorder().file_names.empty());
}

TEST(OutputSelection, EngineCopiesFollowTheDriverThatBecomesCurrent)
{
    OutputDriver* saved = current_output;
    const OutputDriver wave_saved = wave_out_driver, wav_saved = wav_file_driver;
    wave_out_driver.rate = 22050;
    wave_out_driver.envelope_rate = 1000;
    wave_out_driver.polyphony = 16;
    wav_file_driver.rate = 44100;
    wav_file_driver.envelope_rate = 1230;
    wav_file_driver.polyphony = 128;

    set_current_output(&wave_out_driver);
    EXPECT_EQ(control_rate, 1000);
    EXPECT_EQ(samples_per_control, 22);
    EXPECT_EQ(voice_count, 16);
    set_current_output(&wav_file_driver);
    EXPECT_EQ(current_output, &wav_file_driver);
    EXPECT_EQ(control_rate, 1230);
    EXPECT_EQ(samples_per_control, 35);
    EXPECT_EQ(voice_count, 128);

    EXPECT_EQ(output_drivers[0], &wave_out_driver);
    EXPECT_STREQ(output_drivers[0]->id, "winaudio");
    EXPECT_STREQ(output_drivers[1]->id, "waveout");
    EXPECT_EQ(output_drivers[2], nullptr);

    wave_out_driver = wave_saved;
    wav_file_driver = wav_saved;
    set_current_output(saved);
}

}  // namespace
