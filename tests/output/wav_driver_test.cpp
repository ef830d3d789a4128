/*
 * Drives the WAV output driver through open, write and close on real files in a temporary
 * directory, then reads the bytes back. The tests work on the global engine, so the fixture
 * installs a recording control for messages and restores the driver fields that tests assign. The
 * expected file is a 44-byte header followed by samples padded with zeros to a multiple of 2352
 * bytes. Failed or refused writes must instead leave a shorter file whose header still matches its
 * contents. File naming is checked separately, without opening anything.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output/drivers.h"
#include "output/wav_driver.h"
#include "records/engine.h"
#include "records/file_helpers.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

// The copy works at unaligned offsets and uses the host's byte order, which must be little-endian
// to match WAV fields. Nothing checks the range: the caller must know that four bytes exist at
// this offset.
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

// Tests share one engine, so settings outside the three fields restored in TearDown, such as the
// data limit and the allocator, must be put back by the test that changes them.
class WavDriver : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_ = engine.wav_file_driver;
        set_current_output(engine, &engine.wav_file_driver);
    }
    // file_name is a bare pointer that a test may aim at a string literal, so the earlier pointer
    // is put back with the format.
    void TearDown() override
    {
        engine.wav_file_driver.encoding = saved_.encoding;
        engine.wav_file_driver.rate = saved_.rate;
        engine.wav_file_driver.file_name = saved_.file_name;
    }

    // Renders `frames` frames of value `mix` into a file in the given format.
    std::string render(int32_t encoding, int32_t rate, int32_t frames, int32_t mix)
    {
        // The format and name must be in place before open. The file can be read only after close,
        // which adds the padding.
        engine.wav_file_driver.encoding = encoding;
        engine.wav_file_driver.rate = rate;
        set_wav_file_name(engine, "/music/song.mid", dir_.path().c_str());
        EXPECT_EQ(engine.wav_file_driver.open(engine), 0) << recorded_text();
        // A frame holds one sample per channel, so a stereo block needs twice as many values as
        // frames.
        std::vector<int32_t> block(static_cast<size_t>(frames) * output_channels(encoding), mix);
        // With zero frames, write is never called, which leaves a file of just the header.
        if (frames > 0)
            engine.wav_file_driver.write(engine, block.data(), frames);
        engine.wav_file_driver.close(engine);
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
        // At 16-bit stereo, 1000 frames are 4000 bytes, and rounding up gives (4000 + 2351) / 2352
        // = 2 units, or 4704 bytes. The 8-bit mono case has 1000 bytes and fills one unit, 2352.
        const uint32_t data = static_cast<uint32_t>(frames) * c.block_align;
        const uint32_t padded = (data + 2351) / 2352 * 2352;
        ASSERT_EQ(bytes.size(), 44 + padded);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own eight-byte prefix: 44 + padded - 8 is padded + 36.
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
        // The padding counts as sound to a reader: 4704 bytes at 4 bytes a frame are 1176 frames,
        // not the 1000 rendered.
        EXPECT_EQ(info.frames, padded / c.block_align);
        sf_close(sf);
    }
}

TEST_F(WavDriver, WrittenSamplesAreTheConvertedMix)
{
    // -4097 >> 12 is -2. Offsets 44 and 46 hold the left and right samples of the first frame.
    const std::string bytes = read_file(render(ENCODING_16BIT, 44100, 3, -4097));
    EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 44)), -2);
    EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 46)), -2);
    // The counter includes padding: three frames are only 12 bytes of samples.
    EXPECT_EQ(engine.wav.wav_bytes_written, 2352);
}

TEST_F(WavDriver, DataIsPaddedToAMultipleOf2352Bytes)
{
    // One byte past a unit costs a whole further unit, an exact unit adds nothing, and an empty
    // file stays empty.
    const struct {
        int32_t frames;
        uint32_t padded;
    } cases[] = {{2353, 4704}, {2352, 2352}, {1, 2352}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // This mix converts to 129 in 8 bits, so sound cannot be mistaken for padding. Padding is
        // zero even here, although 8-bit silence is 128.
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
    engine.wav_file_driver.file_name = const_cast<char*>("/nonexistent-orvastel-dir/x.wav");
    EXPECT_EQ(engine.wav_file_driver.open(engine), -1);
    ASSERT_EQ(recorder().messages.size(), 1u);
    EXPECT_EQ(recorder().messages[0], "/nonexistent-orvastel-dir/x.wav: No such file or directory");
    EXPECT_EQ(engine.wav_file_driver.handle, -1);
    engine.wav_file_driver.close(engine);   // closing a driver that is not open does nothing
}

// The file-size limit makes writes past it fail as on a full disk: first short,
// then EFBIG. SIGXFSZ is ignored so that the write reports it instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process
        // raise the soft one again in the destructor.
        const rlimit limit{bytes, old_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the old signal handling returns, so no write can meet the limit
    // with the default, fatal action in force.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(WavDriver, AFailedWriteIsToldOnceAndTheHeaderDescribesTheWholeFramesOnDisk)
{
    // After a failure the data is cut to whole frames and not padded: 10001 bytes at 4 bytes a
    // frame leave 10000, and 4096 stays 4096 though it is no multiple of 2352.
    struct Case {
        int32_t encoding;
        rlim_t limit;          // file bytes the system takes
        uint32_t data_bytes;   // what the header may then claim
    } cases[] = {
        {ENCODING_16BIT, 44 + 10001, 10000},                   // a short write inside a frame
        {ENCODING_16BIT | ENCODING_MONO, 44 + 4096, 4096},
        {ENCODING_MONO, 44 + 3000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        recorder().messages.clear();
        engine.wav_file_driver.encoding = c.encoding;
        engine.wav_file_driver.rate = 22050;
        set_wav_file_name(engine, "/music/full.mid", dir_.path().c_str());
        {
            // The limit applies to the whole process, so this scope ends it before the later files
            // are written. The close stays inside, so the header must be completed while the limit
            // still holds.
            const FileSizeLimit limit(c.limit);
            ASSERT_EQ(engine.wav_file_driver.open(engine), 0);
            std::vector<int32_t> block(2 * 1000, 1 << 16);
            int failed_writes = 0;
            // Blocks are 4000, 2000 and 1000 bytes in the three cases. The first two cases cross
            // their limit within the third block; the last fills its limit exactly with three
            // blocks, so the fourth has no room at all.
            for (int i = 0; i < 20; ++i)
                failed_writes += engine.wav_file_driver.write(engine, block.data(), 1000) != 0;
            EXPECT_GT(failed_writes, 0);
            EXPECT_EQ(engine.wav.wav_failure, WAV_WRITE_FAILED);
            engine.wav_file_driver.close(engine);
        }
        // Many of the twenty writes come after the first failure, yet only one message may appear.
        ASSERT_EQ(recorder().messages.size(), 1u);
        EXPECT_EQ(recorder().messages[0], dir_.file("full.wav") + ": File too large");
        const std::string bytes = read_file(dir_.file("full.wav"));
        ASSERT_EQ(bytes.size(), 44 + c.data_bytes);
        EXPECT_EQ(u32_at(bytes, 4), c.data_bytes + 36);
        EXPECT_EQ(u32_at(bytes, 40), c.data_bytes);
        SF_INFO info{};
        SNDFILE* sf = sf_open(dir_.file("full.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames * info.channels * ((c.encoding & ENCODING_16BIT) ? 2 : 1), c.data_bytes);
        sf_close(sf);
    }
    // The next file starts afresh.
    render(ENCODING_16BIT, 22050, 10, 0);
    EXPECT_EQ(engine.wav.wav_failure, WAV_OK);
}

TEST_F(WavDriver, ABlockThatWouldPassTheSizeLimitEndsTheFileAtTheLastBlockThatFits)
{
    // 3 blocks of 2352 bytes fit a limit of 3.5 blocks; the 4th would not.
    const int64_t saved_limit = engine.wav.wav_data_limit;
    engine.wav.wav_data_limit = 3 * 2352 + 1176;
    engine.wav_file_driver.encoding = ENCODING_16BIT;
    engine.wav_file_driver.rate = 44100;
    set_wav_file_name(engine, "/music/long.mid", dir_.path().c_str());
    ASSERT_EQ(engine.wav_file_driver.open(engine), 0);
    // 588 stereo frames of 16 bits are 2352 bytes, exactly one padding unit, so close has nothing
    // to add.
    std::vector<int32_t> block(2 * 588, 1 << 16);
    int written = 0;
    for (int i = 0; i < 6; ++i)
        written += engine.wav_file_driver.write(engine, block.data(), 588) == 0;
    engine.wav_file_driver.close(engine);
    // Restored before the checks, because a failing ASSERT returns from the test at once.
    engine.wav.wav_data_limit = saved_limit;

    // A fourth block would make 9408 bytes against a limit of 8232. It is refused whole, and so
    // are the two after it.
    EXPECT_EQ(written, 3);
    EXPECT_EQ(engine.wav.wav_failure, WAV_TOO_LONG);
    ASSERT_EQ(recorder().messages.size(), 1u);
    EXPECT_EQ(recorder().messages[0], dir_.file("long.wav") + ": too long for a WAV file");
    const std::string bytes = read_file(dir_.file("long.wav"));
    ASSERT_EQ(bytes.size(), 44u + 3 * 2352);
    EXPECT_EQ(u32_at(bytes, 40), 3u * 2352);
    // The real limit: the RIFF size, data + 36, still fits 32 bits, and no larger
    // multiple of the padding does.
    EXPECT_LE(WAV_DATA_LIMIT + 36, int64_t{0xFFFFFFFF});
    EXPECT_GT(WAV_DATA_LIMIT + 2352 + 36, int64_t{0xFFFFFFFF});
    // Together the three checks admit a single value, 4294966032.
    EXPECT_EQ(WAV_DATA_LIMIT % 2352, 0);
}

void* no_memory(size_t) { return nullptr; }

TEST_F(WavDriver, ClosingPadsWithoutAllocating)
{
    // Were the padding allocated, this close would end the process.
    engine.allocate = no_memory;
    // Five frames are 20 bytes, so close must supply 2332 bytes of padding while the engine's
    // allocator returns null.
    const std::string bytes = read_file(render(ENCODING_16BIT, 44100, 5, 0));
    engine.allocate = std::malloc;
    EXPECT_EQ(bytes.size(), 44u + 2352);
}

// The last three characters of the base name are replaced by "wav", whatever they are. So
// "song.midi" keeps its "m" and becomes "song.mwav", and a base of three characters or fewer
// leaves just "wav". A slash is inserted only when the output path is not empty and does not
// already end in one.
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
    const OutputDriver* saved = engine.current_output;
    for (OutputDriver* driver : {&engine.wave_out_driver, &engine.wav_file_driver}) {
        engine.current_output = driver;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.midi);
            set_wav_file_name(engine, c.midi, c.output_path);
            EXPECT_STREQ(engine.wav_file_driver.file_name, c.expected);
            EXPECT_EQ(engine.wave_out_driver.file_name, nullptr);
        }
    }
    // Long names are not cut: the name lives in a string, not a fixed buffer.
    const std::string deep(2000, 'd');
    set_wav_file_name(engine, ("/m/" + std::string(600, 'n') + ".mid").c_str(), deep.c_str());
    EXPECT_EQ(std::string(engine.wav_file_driver.file_name), deep + "/" + std::string(600, 'n') + ".wav");
    engine.current_output = const_cast<OutputDriver*>(saved);
}

}  // namespace
