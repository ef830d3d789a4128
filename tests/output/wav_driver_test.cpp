#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/drivers.h"
#include "output/wav_driver.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"

namespace {

uint32_t u32_at(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

uint16_t u16_at(const std::string& bytes, size_t at)
{
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
}

class WavDriver : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_ = wav_file_driver;
        set_current_output(&wav_file_driver);
    }
    void TearDown() override
    {
        wav_file_driver.encoding = saved_.encoding;
        wav_file_driver.rate = saved_.rate;
        wav_file_driver.file_name = saved_.file_name;
    }

    // Renders `frames` frames of value `mix` into a file in the given format.
    std::string render(int32_t encoding, int32_t rate, int32_t frames, int32_t mix)
    {
        wav_file_driver.encoding = encoding;
        wav_file_driver.rate = rate;
        set_wav_file_name("/music/song.mid", dir_.path().c_str());
        EXPECT_EQ(wav_file_driver.open(), 0) << recorded_text();
        std::vector<int32_t> block(static_cast<size_t>(frames) * output_channels(encoding), mix);
        if (frames > 0)
            wav_file_driver.write(block.data(), frames);
        wav_file_driver.close();
        return dir_.file("song.wav");
    }

    TempDir dir_;
    OutputDriver saved_{};
};

struct HeaderCase {
    int32_t encoding, rate;
    uint16_t channels;
    uint32_t bytes_per_second;
    uint16_t block_align, bits;
    int sndfile_format;
};

TEST_F(WavDriver, HeaderFieldsFollowTheEncodingAndAnIndependentReaderAgrees)
{
    const HeaderCase cases[] = {
        {ENCODING_16BIT, 44100, 2, 176400, 4, 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {ENCODING_MONO, 11025, 1, 11025, 1, 8, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {ENCODING_MONO | ENCODING_16BIT, 22050, 1, 44100, 2, 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {0, 32000, 2, 64000, 2, 8, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.rate);
        const int32_t frames = 1000;
        const std::string path = render(c.encoding, c.rate, frames, 0);
        const std::string bytes = read_file(path);
        const uint32_t data = static_cast<uint32_t>(frames) * c.block_align;
        const uint32_t padded = (data + 2351) / 2352 * 2352;
        ASSERT_EQ(bytes.size(), 44 + padded);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(u32_at(bytes, 4), padded + 36);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(bytes, 16), 16u);
        EXPECT_EQ(u16_at(bytes, 20), 1);
        EXPECT_EQ(u16_at(bytes, 22), c.channels);
        EXPECT_EQ(u32_at(bytes, 24), static_cast<uint32_t>(c.rate));
        EXPECT_EQ(u32_at(bytes, 28), c.bytes_per_second);
        EXPECT_EQ(u16_at(bytes, 32), c.block_align);
        EXPECT_EQ(u16_at(bytes, 34), c.bits);
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(u32_at(bytes, 40), padded);
        // Silence: 8-bit samples are unsigned, so silence is 128.
        EXPECT_EQ(static_cast<unsigned char>(bytes[44]), c.bits == 8 ? 128 : 0);

        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.format, c.sndfile_format);
        EXPECT_EQ(info.frames, padded / c.block_align);
        sf_close(sf);
    }
}

TEST_F(WavDriver, WrittenSamplesAreTheConvertedMix)
{
    const std::string bytes = read_file(render(ENCODING_16BIT, 44100, 3, -4097));
    EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 44)), -2);
    EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 46)), -2);
    EXPECT_EQ(wav_bytes_written, 2352);
}

TEST_F(WavDriver, DataIsPaddedToAMultipleOf2352Bytes)
{
    const struct {
        int32_t frames;
        uint32_t padded;
    } cases[] = {{2353, 4704}, {2352, 2352}, {1, 2352}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::string bytes = read_file(render(ENCODING_MONO, 11025, c.frames, 1 << 20));
        ASSERT_EQ(bytes.size(), 44 + c.padded);
        EXPECT_EQ(u32_at(bytes, 4), c.padded + 36);
        EXPECT_EQ(u32_at(bytes, 40), c.padded);
        for (size_t i = 44 + static_cast<size_t>(c.frames); i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], 0) << "padding byte " << i;
    }
}

TEST_F(WavDriver, AFileThatCannotBeCreatedIsReportedAndFails)
{
    wav_file_driver.file_name = const_cast<char*>("/nonexistent-orvastel-dir/x.wav");
    EXPECT_EQ(wav_file_driver.open(), -1);
    ASSERT_EQ(recorder().messages.size(), 1u);
    EXPECT_EQ(recorder().messages[0], "/nonexistent-orvastel-dir/x.wav: No such file or directory");
    EXPECT_EQ(wav_file_driver.handle, -1);
    wav_file_driver.close();   // closing a driver that is not open does nothing
}

TEST(WavFileName, BaseNameLosesThreeCharactersBehindTheOutputPath)
{
    const struct {
        const char* midi;
        const char* output_path;
        const char* expected;
    } cases[] = {
        {"/music/song.mid", "/out", "/out/song.wav"},
        {"/music/song.mid", "/out/", "/out/song.wav"},
        {"song.mid", "out", "out/song.wav"},
        {"/music/song.midi", "/out", "/out/song.mwav"},
        {"/music/song.mid", "", "song.wav"},
        {"/music/ab", "/out", "/out/wav"},
        {"/music/", "/out", "/out/wav"},
        {"abc", "", "wav"},
    };
    // The WAV driver's file is named whichever driver is current; the audio device has none.
    const OutputDriver* saved = current_output;
    for (OutputDriver* driver : {&wave_out_driver, &wav_file_driver}) {
        current_output = driver;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.midi);
            set_wav_file_name(c.midi, c.output_path);
            EXPECT_STREQ(wav_file_driver.file_name, c.expected);
            EXPECT_EQ(wave_out_driver.file_name, nullptr);
        }
    }
    // Long names are not cut: the name lives in a string, not a fixed buffer.
    const std::string deep(2000, 'd');
    set_wav_file_name(("/m/" + std::string(600, 'n') + ".mid").c_str(), deep.c_str());
    EXPECT_EQ(std::string(wav_file_driver.file_name), deep + "/" + std::string(600, 'n') + ".wav");
    current_output = const_cast<OutputDriver*>(saved);
}

}  // namespace
