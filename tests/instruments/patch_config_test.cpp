/*
 * Feeds configuration text to read_patch_config through a temporary file and checks the return
 * value (0 for success, -1 when the file cannot be opened, -2 when reading stops early), the
 * recorded lines, and the slots in the engine's bank tables. read() writes the text and keeps its
 * path, from which error_line() builds the expected message. The tables are reset around each test
 * but not between two reads inside one, so a later read works on what the earlier one left.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "instruments/patch_config.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "tests/support/bank_tables.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

class PatchConfig : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        reset_bank_tables();
    }
    void TearDown() override { reset_bank_tables(); }

    int read(const std::string& text)
    {
        path_ = dir_.write("test.cfg", text);
        return read_patch_config(engine, path_.c_str());
    }
    // Uses the path of the latest read(), so call it after that. The result is compared with the
    // whole recorded line, trailing space included.
    std::string error_line(int line, int code) const
    {
        return path_ + ": line " + std::to_string(line) + ": erc " + std::to_string(code) + " ";
    }

    TempDir dir_;
    std::string path_;
};

// A value of -1 stands for an option that the line did not give.
struct SlotExpect {
    int32_t note, amp, pan;
    const char* name;
};

void expect_slot(const InstrumentSlot& slot, const SlotExpect& want)
{
    EXPECT_EQ(slot.note, want.note);
    EXPECT_EQ(slot.amp, want.amp);
    EXPECT_EQ(slot.pan, want.pan);
    ASSERT_NE(slot.name, nullptr);
    EXPECT_STREQ(slot.name, want.name);
    // Reading the configuration only describes a slot; no patch is loaded yet.
    EXPECT_EQ(slot.instrument, nullptr);
}

TEST_F(PatchConfig, CommentsAndBlankLinesChangeNothing)
{
    // A carriage return counts as blank, and the commented bank line must not create bank 3.
    EXPECT_EQ(read("# a comment\n\n   \t\r\n#bank 3\n"), 0);
    EXPECT_TRUE(recorder().lines.empty());
    EXPECT_EQ(engine.melodic_banks[3], nullptr);
    EXPECT_EQ((*engine.melodic_banks[0])[0].name, nullptr);
}

TEST_F(PatchConfig, ProgramLinesFillTheCurrentTable)
{
    // Words after the number on a bank line are ignored, and byte 0xA0 separates words just as a
    // space does.
    ASSERT_EQ(read("bank 0\n0 piano\n"
                   "drumset 0\n35 kick note=40 amp=120 pan=left\n"
                   "bank 8 ignored words\n5 strings amp=0 pan=center\n"
                   "drumset 2\n38\xA0snare\n"),
              0)
        << recorded_text();
    expect_slot((*engine.melodic_banks[0])[0], {-1, -1, -1, "piano"});
    expect_slot((*engine.drum_sets[0])[35], {40, 120, 0, "kick"});
    ASSERT_NE(engine.melodic_banks[8], nullptr);
    expect_slot((*engine.melodic_banks[8])[5], {-1, 0, 64, "strings"});
    ASSERT_NE(engine.drum_sets[2], nullptr);
    expect_slot((*engine.drum_sets[2])[38], {-1, -1, -1, "snare"});
    // A created bank starts zero-filled.
    EXPECT_EQ((*engine.melodic_banks[8])[6].name, nullptr);
    // An undefined slot has note 0 where a defined one without options has -1, so the name is what
    // tells whether a slot is defined.
    EXPECT_EQ((*engine.melodic_banks[8])[6].note, 0);
}

// A bad amp (negative, above 800 or not a number) becomes 800, but letters after digits are
// dropped: 77x is 77. The pan results fit (pan + 100) * 100 / 157 in whole numbers: 50 gives 95
// and 0 gives 63. Outside -100 to 100 the result is 64. Names are case-sensitive, so Left is read
// as the number 0 and gives 63. An unknown key such as color changes nothing.
TEST_F(PatchConfig, OptionValues)
{
    const struct {
        const char* option;
        SlotExpect want;
    } cases[] = {
        {"amp=-5", {-1, 800, -1, "p"}},    {"amp=abc", {-1, 800, -1, "p"}},
        {"amp=900", {-1, 800, -1, "p"}},   {"amp=0", {-1, 0, -1, "p"}},
        {"amp=800", {-1, 800, -1, "p"}},   {"amp=77x", {-1, 77, -1, "p"}},
        {"pan=-100", {-1, -1, 0, "p"}},    {"pan=50", {-1, -1, 95, "p"}},
        {"pan=0", {-1, -1, 63, "p"}},      {"pan=100", {-1, -1, 127, "p"}},
        {"pan=200", {-1, -1, 64, "p"}},    {"pan=-200", {-1, -1, 64, "p"}},
        {"pan=center", {-1, -1, 64, "p"}}, {"pan=right", {-1, -1, 127, "p"}},
        {"pan=Left", {-1, -1, 63, "p"}},   {"note=0", {0, -1, -1, "p"}},
        {"note=127", {127, -1, -1, "p"}},  {"color=red", {-1, -1, -1, "p"}},
        {"amp=99999999999999", {-1, 800, -1, "p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(read(std::string("bank 0\n7 p ") + c.option + "\n"), 0) << recorded_text();
        expect_slot((*engine.melodic_banks[0])[7], c.want);
    }
}

TEST_F(PatchConfig, ErrorsStopAtTheirLineAndKeepWhatCameBefore)
{
    const struct {
        const char* text;
        int line, code;
    } cases[] = {
        {"default\n", 1, 41000},
        {"default a b\n", 1, 41000},
        {"drumset\n", 1, 41001},
        {"drumset 128\n", 1, 41002},
        {"drumset -1\n", 1, 41002},
        {"bank\n", 1, 41003},
        {"bank 200\n", 1, 41004},
        {"piano\n", 1, 41005},
        {"bank 0\n5\n", 2, 41005},
        {"bank 0\npiano grand\n", 2, 41005},
        {"bank 0\n128 piano\n", 2, 41006},
        {"0 piano\n", 1, 41007},
        {"bank 0\n0 piano # grand\n", 2, 41008},
        {"bank 0\n0 piano note=128\n", 2, 41009},
        {"bank 0\n0 piano note=x\n", 2, 41009},
        {"bank 0\n0 piano note=-1\n", 2, 41009},
        {"# one\n\nbank 1\n3 a\nbank\n", 5, 41003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        recorder().lines.clear();
        EXPECT_EQ(read(c.text), -2);
        ASSERT_EQ(recorder().lines.size(), 1u) << recorded_text();
        EXPECT_EQ(recorder().lines[0], error_line(c.line, c.code));
    }
    // The slot was redefined before its option failed; earlier lines stay done.
    recorder().lines.clear();
    EXPECT_EQ(read("bank 1\n3 a amp=5\n4 b note=200 amp=7\n"), -2);
    expect_slot((*engine.melodic_banks[1])[3], {-1, 5, -1, "a"});
    // The bad note ends the line, so the amp=7 after it is not applied.
    expect_slot((*engine.melodic_banks[1])[4], {-1, -1, -1, "b"});
}

TEST_F(PatchConfig, WordsAndLinesBeyondTheLimits)
{
    // Only ten words count: the eleventh and twelfth (here not KEY=VALUE) are ignored.
    ASSERT_EQ(read("bank 0\n1 p a=1 b=2 c=3 d=4 e=5 f=6 amp=9 note=3 junk junk\n"), 0) << recorded_text();
    expect_slot((*engine.melodic_banks[0])[1], {3, 9, -1, "p"});

    // "bank x" reads as bank 0.
    ASSERT_EQ(read("bank x\n2 q\n"), 0);
    expect_slot((*engine.melodic_banks[0])[2], {-1, -1, -1, "q"});

    // A line of 1500 characters is read, and counted, as two pieces.
    EXPECT_EQ(read("bank 0\n# " + std::string(1498, 'c') + "\nbad\n"), -2);
    ASSERT_FALSE(recorder().lines.empty());
    EXPECT_EQ(recorder().lines.back(), error_line(3, 41005)) << "the comment's second piece is line 3";
}

// Options of the first definition do not carry over: note and pan return to -1.
TEST_F(PatchConfig, ASecondDefinitionReplacesTheFirst)
{
    ASSERT_EQ(read("bank 0\n9 first note=60 amp=50 pan=right\n9 second amp=70\n"), 0);
    expect_slot((*engine.melodic_banks[0])[9], {-1, 70, -1, "second"});
}

TEST_F(PatchConfig, DefaultLineSetsTheDefaultInstrumentName)
{
    ASSERT_EQ(read("default grand_piano\n"), 0);
    EXPECT_STREQ(engine.default_instrument_name, "grand_piano");
    ASSERT_EQ(read("default " + std::string(400, 'n') + "\n"), 0);
    // A longer name is cut to 255 characters without an error.
    EXPECT_EQ(std::string(engine.default_instrument_name), std::string(255, 'n'));
}

TEST_F(PatchConfig, UnreadableFiles)
{
    EXPECT_EQ(read_patch_config(engine, "orvastel-no-such.cfg"), -1);
    EXPECT_TRUE(recorder().lines.empty());
    // A directory opens but cannot be read: a read error, reported with its reason.
    const std::string dir = dir_.path().string();
    EXPECT_EQ(read_patch_config(engine, dir.c_str()), -2);
    ASSERT_EQ(recorder().lines.size(), 1u);
    EXPECT_EQ(recorder().lines[0], "Can't read " + dir + ": Is a directory\n");
}

// Configuration files are small: past 4 MiB the reading stops with one line naming the
// file and the bound. A regular file is refused by its size before any line counts; a
// device or a pipe once it has given that much.
TEST_F(PatchConfig, FilesPastTheBoundAreRefused)
{
    const std::string big = dir_.write("big.cfg", "bank 0\n0 piano\n");
    // Growing a file this way fills it with zero bytes, so its first lines stay valid. Nothing may
    // be stored from them when the size is refused.
    std::filesystem::resize_file(big, PATCH_CONFIG_SIZE_MAX + 1);
    for (const std::string& path : {big, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        recorder().lines.clear();
        EXPECT_EQ(read_patch_config(engine, path.c_str()), -2);
        ASSERT_EQ(recorder().lines.size(), 1u) << recorded_text();
        EXPECT_EQ(recorder().lines[0], "Can't read " + path + ": larger than 4 MiB\n");
        EXPECT_EQ(engine.patch_config_failure.system_error, EFBIG);
    }
    EXPECT_EQ((*engine.melodic_banks[0])[0].name, nullptr);

    // At the bound it is read whole; its NULs end each piece's text, as they always did.
    std::filesystem::resize_file(big, PATCH_CONFIG_SIZE_MAX);
    recorder().lines.clear();
    EXPECT_EQ(read_patch_config(engine, big.c_str()), 0) << recorded_text();
    expect_slot((*engine.melodic_banks[0])[0], {-1, -1, -1, "piano"});
}

TEST_F(PatchConfig, NulEndsALinesText)
{
    // The explicit length of 22 carries the NUL into the file. If the text behind it were parsed,
    // note=x would fail with 41009.
    ASSERT_EQ(read(std::string("bank 0\n3 harp\0 note=x\n", 22)), 0) << recorded_text();
    expect_slot((*engine.melodic_banks[0])[3], {-1, -1, -1, "harp"});
}

// A FIFO that no program writes must not hold the start-up: it reads as empty.
TEST_F(PatchConfig, FifoWithoutWriterReadsEmpty)
{
    const std::string fifo = dir_.file("fifo.cfg");
    // A plain open of a FIFO for reading waits for a writer, so this test would hang if the reader
    // did that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_patch_config(engine, fifo.c_str()), 0);
    EXPECT_TRUE(recorder().lines.empty());
}

// A stop request ends the reading at the next line, quietly: /dev/zero would otherwise
// be read up to the bound and reported.
TEST_F(PatchConfig, StopRequestEndsTheReadingQuietly)
{
    request_stop(SIGTERM);
    const int endless = read_patch_config(engine, "/dev/zero");
    const int normal = read("bank 0\n0 piano\n");
    // Cleared before the checks so that the request cannot reach a later test.
    clear_stop_request();
    EXPECT_EQ(endless, -2);
    EXPECT_EQ(normal, -2);
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    EXPECT_EQ((*engine.melodic_banks[0])[0].name, nullptr);
}

}  // namespace
