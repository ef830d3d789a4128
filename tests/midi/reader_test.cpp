// The Standard MIDI File reader: container and header checks, track merging,
// running status, controller translation and damaged files. With the fixture's
// 8000 Hz output and time base 4000, one tick is one output sample.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/engine.h"
#include "records/file_helpers.h"
#include "midi/midi_reader.h"
#include "platform/messages.h"
#include "tests/midi/midi_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int TB = 4000;

std::string one_track(const MidiTrack& track, int format = 0) { return midi_file(format, TB, {track}); }

class Reader : public MidiTest {};

TEST_F(Reader, ReadsChannelMessagesAndStartsWithTheHead)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100)
        .key_pressure(1, 0, 60, 30)
        .pitch_bend(1, 3, 0x2005)
        .program(1, 3, 17)
        .note_on(1, 0, 62, 0)   // velocity 0: a note-off with velocity 0
        .note_off(1, 0, 60, 33)
        .end();
    const Parsed p = parse_bytes(one_track(t));
    ASSERT_TRUE(p.ok) << recorded_text();
    EXPECT_EQ(describe(p.events), (Strings{"0 c0 start 0 0", "0 c0 on 60 100", "1 c0 press 60 30", "2 c3 bend 5 64",
                                           "3 c3 program 17 0", "4 c0 off 62 0", "5 c0 off 60 33", "5 c0 end 0 0"}));
    EXPECT_EQ(p.length, 5);
    EXPECT_TRUE(recorder().boxes.empty());
}

TEST_F(Reader, TranslatesControllers)
{
    MidiTrack t;
    t.note_on(0, 1, 60, 100);
    for (const int c : {7, 10, 11, 64, 120, 121, 123, 1, 91, 93})
        t.controller(1, 1, c, 40 + c % 50);
    t.note_off(1, 1, 60).end();
    const Parsed p = parse_bytes(one_track(t));
    ASSERT_TRUE(p.ok);
    // Modulation and the effect depths are not used; their deltas still count.
    EXPECT_EQ(describe(body(p)), (Strings{"0 c1 on 60 100", "1 c1 volume 47 0", "2 c1 pan 50 0", "3 c1 expr 51 0",
                                          "4 c1 sustain 54 0", "5 c1 sounds_off 60 0", "6 c1 reset 61 0",
                                          "7 c1 notes_off 63 0", "11 c1 off 60 64"}));
    EXPECT_EQ(p.length, 11);
}

TEST_F(Reader, SkippedMessagesKeepTheirDeltaTimes)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100)
        .sysex(5, std::string("\x41\x10\x42\xF7", 4))
        .raw(vlq(5) + "\xF7" + vlq(2) + "ab")
        .channel_pressure(5, 0, 90)
        .meta(5, 0x01, "text")
        .raw(vlq(5) + "\xF3\x01")   // a system message and the byte after it
        .note_off(5, 0, 60)
        .end();
    const Parsed p = parse_bytes(one_track(t));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "30 c0 off 60 64"}));
}

TEST_F(Reader, BankSelectLowByteZeroSelectsBankZero)
{
    define_bank(engine.melodic_banks, 5);   // so that the builder keeps the selects
    MidiTrack t;
    t.controller(0, 2, 0, 5).controller(0, 2, 32, 0).controller(0, 2, 32, 3).note_on(0, 2, 60, 90).end();
    const Parsed p = parse_bytes(one_track(t));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c2 bank 5 0", "0 c2 bank 0 0", "0 c2 on 60 90"}));
}

// Data entry sets the bend range on parameter 0,0, gives 2 on the null parameter
// 127,127, and is ignored on any other; the selectors carry over between tracks.
TEST_F(Reader, DataEntryFollowsTheParameterSelectors)
{
    MidiTrack first;
    first.note_on(0, 0, 60, 100)
        .controller(0, 0, 6, 12)    // selectors start at 0
        .controller(0, 0, 101, 0)
        .controller(0, 0, 100, 1)   // fine tuning: ignored
        .controller(0, 0, 6, 13)
        .controller(0, 0, 98, 127)
        .controller(0, 0, 99, 127)
        .controller(0, 0, 6, 14)    // null parameter
        .controller(0, 0, 101, 127)
        .controller(0, 0, 100, 0)   // mixed: ignored
        .controller(0, 0, 6, 15)
        .controller(0, 5, 6, 16)    // another channel keeps its own selectors
        .end();
    MidiTrack second;
    second.controller(0, 0, 6, 17).controller(0, 0, 101, 0).controller(0, 0, 6, 18).end();
    const Parsed p = parse_bytes(midi_file(1, TB, {first, second}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 range 18 0", "0 c0 on 60 100", "0 c0 range 12 0", "0 c0 range 2 0",
                                          "0 c5 range 16 0"}));
}

TEST_F(Reader, KeepsTheLow32BitsOfALongNumber)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100).raw("\x81\x80\x80\x80\x80\x05").raw("\x80\x3C\x40").end();   // 2^35 + 5
    const Parsed p = parse_bytes(one_track(t));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "5 c0 off 60 64"}));
}

TEST_F(Reader, TempoAlwaysReadsThreeBytes)
{
    // 1000000 microseconds per quarter: two samples per tick from the tempo on.
    for (const int length : {0, 1, 3, 9}) {
        SCOPED_TRACE(length);
        MidiTrack t;
        t.note_on(0, 0, 60, 100).raw(std::string("\x00\xFF\x51", 3) + vlq(length) + std::string("\x0F\x42\x40", 3))
            .note_off(10, 0, 60)
            .end();
        const Parsed p = parse_bytes(one_track(t));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "20 c0 off 60 64"}));
    }
}

// Format 1 merges by tick; at the same tick a later track's events come first,
// while one track's events keep their file order.
TEST_F(Reader, MergesTracksByTick)
{
    MidiTrack a, b, c;
    a.note_on(0, 0, 60, 100).note_on(10, 0, 61, 100).note_on(0, 0, 62, 100).note_off(10, 0, 60).end();
    b.note_on(5, 1, 70, 100).note_on(5, 1, 71, 100).end();
    c.note_on(10, 2, 80, 100).end();
    const Parsed p = parse_bytes(midi_file(1, TB, {a, b, c}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "5 c1 on 70 100", "10 c2 on 80 100", "10 c1 on 71 100",
                                          "10 c0 on 61 100", "10 c0 on 62 100", "20 c0 off 60 64"}));
}

TEST_F(Reader, FormatZeroReadsOneTrackWhateverTheCountSays)
{
    MidiTrack a, b;
    a.note_on(0, 0, 60, 100).end(4);
    b.note_on(1, 1, 70, 100).end();
    const Parsed p = parse_bytes(midi_file(0, TB, {a, b}, 2));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100"}));
    EXPECT_EQ(p.length, 0);   // the delta before the end of track is not an event
}

TEST_F(Reader, FormatTwoAppendsEachTrackAtThePreviousLastEvent)
{
    MidiTrack a, b;
    a.note_on(10, 0, 60, 100).note_off(4, 0, 60).end(50);
    b.note_on(3, 1, 70, 100).note_off(2, 1, 70).end();
    const Parsed p = parse_bytes(midi_file(2, TB, {a, b}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "4 c0 off 60 64", "7 c1 on 70 100", "9 c1 off 70 64"}));
}

TEST_F(Reader, RunningStatusContinuesAcrossTracksAndFiles)
{
    MidiTrack a, b;
    a.running_status(true).note_on(0, 1, 60, 100).note_on(1, 1, 62, 100).end();
    b.raw(std::string("\x02\x40\x50", 3)).end();   // a data byte first: the previous track's note-on
    EXPECT_EQ(a.bytes().substr(0, 7), std::string("\x00\x91\x3C\x64\x01\x3E\x64", 7));
    const Parsed p = parse_bytes(midi_file(1, TB, {a, b}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c1 on 60 100", "1 c1 on 62 100", "2 c1 on 64 80"}));

    MidiTrack next;
    next.raw(std::string("\x00\x41\x50", 3)).end();
    const std::string file = one_track(next);
    const Parsed carried = parse_bytes(file);
    ASSERT_TRUE(carried.ok);
    EXPECT_EQ(describe(body(carried)), (Strings{"0 c1 on 65 80"}));

    // Back at the start-up status: a note-off on channel 0.
    reset_midi_reader_state(engine);
    const Parsed fresh = parse_bytes(file);
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(describe(body(fresh)), (Strings{"0 c0 off 65 80"}));
}

TEST_F(Reader, ReadsAnRmidContainerWithTheDataChunkFirst)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100).note_off(7, 0, 60).end();
    const std::string smf = one_track(t);
    const Parsed p = parse_bytes(rmid_file(smf, true));
    ASSERT_TRUE(p.ok) << recorded_text();
    EXPECT_EQ(describe(p.events), describe(parse_bytes(smf).events));
    EXPECT_EQ(p.length, 7);
}

TEST_F(Reader, RefusesAnRmidContainerWithTheDataChunkLater)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100).end();
    const Parsed p = parse_bytes(rmid_file(one_track(t), false));
    EXPECT_FALSE(p.ok);
    ASSERT_EQ(recorder().boxes.size(), 1u);
    EXPECT_EQ(recorder().boxes[0].text, "Not a MIDI file");
}

TEST_F(Reader, SmpteDivisionGivesFramesTimesTicks)
{
    // 25 frames of 40 ticks: time base 1000, four samples per tick at 8000 Hz.
    MidiTrack t;
    t.note_on(0, 0, 60, 100).note_off(10, 0, 60).end();
    const Parsed p = parse_bytes(midi_file(0, 0xE728, {t}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100", "40 c0 off 60 64"}));
}

TEST_F(Reader, AHeaderLongerThanSixIsSkipped)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 100).end();
    const std::string header = "MThd" + be32(9) + be16(0) + be16(1) + be16(TB) + "xyz";
    const Parsed p = parse_bytes(header + "MTrk" + be32(static_cast<uint32_t>(t.bytes().size())) + t.bytes());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 100"}));
}

struct FailureCase {
    const char* name;
    std::string bytes;
    const char* box;      // null: no box
    const char* reason;   // what a front end is told
};

std::string track_chunk(const std::string& events) { return "MTrk" + be32(static_cast<uint32_t>(events.size())) + events; }

std::string header(int format, int tracks, int division, uint32_t length = 6)
{
    return "MThd" + be32(length) + be16(format) + be16(tracks) + be16(division & 0xFFFF);
}

const std::string good_track = track_chunk(std::string("\x00\x90\x3C\x40\x00\xFF\x2F\x00", 8));

const char* const NOT_MIDI = "not a MIDI file";
const char* const TRACK_1_OF_1 = "damaged MIDI file: track 1 of 1 ends early";

std::vector<FailureCase> failure_cases()
{
    const std::string cut_track = track_chunk(std::string("\x00\x90\x3C\x40\x81", 5));
    return {
        {"empty", "", nullptr, NOT_MIDI},
        {"three bytes", "MTh", nullptr, NOT_MIDI},
        {"short riff prefix", "RIFF" + std::string(12, 'x'), nullptr, NOT_MIDI},
        {"short riff prefix before the id", "RIFF" + std::string(16, 'x') + "MTh", nullptr, NOT_MIDI},
        {"no header length", "MThd", "Not a MIDI file", NOT_MIDI},
        {"short header length", std::string("MThd\x00\x00", 6), "Not a MIDI file", NOT_MIDI},
        {"riff without header length", "RIFF" + std::string(16, 'x') + "MThd", "Not a MIDI file", NOT_MIDI},
        {"wrong id", "MThx" + be32(6) + be16(0) + be16(1) + be16(TB) + good_track, "Not a MIDI file", NOT_MIDI},
        {"header length 5", header(0, 1, TB, 5) + good_track, "Not a MIDI file", NOT_MIDI},
        {"format 3", header(3, 1, TB) + good_track, "Unknown MIDI format", "unknown MIDI format"},
        {"format 3 with division 0", header(3, 1, 0) + good_track, "Unknown MIDI format", "unknown MIDI format"},
        {"division 0", header(1, 1, 0) + good_track, "Not a MIDI file", NOT_MIDI},
        {"smpte with 0 ticks", header(1, 1, 0xE700) + good_track, "Not a MIDI file", NOT_MIDI},
        {"header fields missing", "MThd" + be32(6) + be16(1), "Not a MIDI file", NOT_MIDI},
        // Compared unsigned: a huge header length is skipped, and the track is then missing.
        {"header length 2^32-1", header(0, 1, TB, 0xFFFFFFFF) + good_track, nullptr, TRACK_1_OF_1},
        {"no track", header(0, 1, TB), nullptr, TRACK_1_OF_1},
        {"track header cut", header(0, 1, TB) + std::string("MTrk\x00\x00", 6), nullptr, TRACK_1_OF_1},
        {"not a track chunk", header(0, 1, TB) + "XTrk" + good_track.substr(4), nullptr,
         "damaged MIDI file: track 1 of 1 has no track header"},
        {"second track missing", header(1, 2, TB) + good_track, nullptr, "damaged MIDI file: track 2 of 2 ends early"},
        {"third of three cut", header(1, 3, TB) + good_track + good_track + cut_track, nullptr,
         "damaged MIDI file: track 3 of 3 ends early"},
        {"second of three not a track", header(2, 3, TB) + good_track + "MThd" + good_track.substr(4) + good_track,
         nullptr, "damaged MIDI file: track 2 of 3 has no track header"},
        // Format 0 reads one track whatever the header claims, and says so.
        {"format 0 claiming 14 tracks, cut", header(0, 14, TB) + cut_track, nullptr, TRACK_1_OF_1},
        {"riff container, cut", "RIFF" + std::string(12, 'x') + "data" + header(1, 2, TB) + good_track + cut_track,
         nullptr, "damaged MIDI file: track 2 of 2 ends early"},
        {"no end of track", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C\x40", 4)), nullptr, TRACK_1_OF_1},
        {"cut inside a delta time", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C\x40\x81\x80", 6)),
         nullptr, TRACK_1_OF_1},
        {"cut inside a sysex length", header(0, 1, TB) + track_chunk(std::string("\x00\xF0\x81", 3)), nullptr,
         TRACK_1_OF_1},
        {"cut inside a meta length", header(0, 1, TB) + track_chunk(std::string("\x00\xFF\x01\x83", 4)), nullptr,
         TRACK_1_OF_1},
        {"cut inside a meta event", header(0, 1, TB) + track_chunk(std::string("\x00\xFF\x01\x05" "ab", 6)),
         nullptr, TRACK_1_OF_1},
        {"sysex longer than the file", header(0, 1, TB) + track_chunk(std::string("\x00\xF0\x8F\xFF\x7F", 5)),
         nullptr, TRACK_1_OF_1},
        {"cut inside a note", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C", 3)), nullptr,
         TRACK_1_OF_1},
    };
}

TEST_F(Reader, FailureTable)
{
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        install_recording_control();
        const Parsed p = parse_bytes(c.bytes);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), c.reason);
        EXPECT_TRUE(recorder().messages.empty()) << recorded_text();
        if (c.box == nullptr) {
            EXPECT_TRUE(recorder().boxes.empty()) << recorded_text();
        } else {
            ASSERT_EQ(recorder().boxes.size(), 1u) << recorded_text();
            EXPECT_EQ(recorder().boxes[0].text, c.box);
            EXPECT_EQ(recorder().boxes[0].owner, BOX_OWNER_NONE);
            EXPECT_EQ(recorder().boxes[0].caption, "Error");
        }
    }
}

// A stream that serves its first bytes and then reports a read error.
ssize_t failing_read(void* cookie, char* buffer, size_t size)
{
    auto* left = static_cast<std::string*>(cookie);
    if (left->empty()) {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min(size, left->size());
    std::memcpy(buffer, left->data(), n);
    left->erase(0, n);
    return static_cast<ssize_t>(n);
}

// Two tracks with running status, a tempo, a system-exclusive and a meta event.
std::string two_track_file(size_t* first_track_end)
{
    MidiTrack a, b;
    a.note_on(0, 0, 60, 100).controller(200, 0, 7, 90).tempo(0, 600000).sysex(300, "abc").pitch_bend(0x4000, 0, 8192)
        .end(5);
    b.running_status(true).note_on(1, 1, 40, 50).note_on(2, 1, 41, 50).meta(0, 3, "name").end();
    *first_track_end = 14 + 8 + a.bytes().size();
    return midi_file(1, TB, {a, b});
}

// Wherever the stream reports an error, the system's reason is recorded: the box
// alone says so only for the header length.
TEST_F(Reader, AReadErrorAnywhereGivesTheSystemsReason)
{
    size_t first_track_end = 0;
    const std::string file = two_track_file(&first_track_end);
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        install_recording_control();
        std::string bytes = file.substr(0, cut);
        FILE* stream = fopencookie(&bytes, "r", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
        ASSERT_NE(stream, nullptr);
        std::setvbuf(stream, nullptr, _IONBF, 0);
        int32_t count = -1, length = -1;
        EXPECT_EQ(parse_midi_file(engine, stream, &count, &length), nullptr);
        std::fclose(stream);
        EXPECT_EQ(midi_read_failure(engine).kind, MIDI_FAILURE_SYSTEM);
        EXPECT_EQ(midi_read_failure(engine).error, EIO);
        EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), "Input/output error");
        if (cut >= 4 && cut < 8) {
            ASSERT_EQ(recorder().boxes.size(), 1u);
            EXPECT_EQ(recorder().boxes[0].text, "Error reading file");
        }
    }
}

// Every cut of a good file fails, at once, with at most one box, and none once the
// header is whole; a cut in the header never parses either. Once the header is
// whole, the reason names the track the file ends in.
TEST_F(Reader, EveryCutOfAFileFails)
{
    size_t first_track_end = 0;
    const std::string file = two_track_file(&first_track_end);
    ASSERT_TRUE(parse_bytes(file).ok);
    EXPECT_EQ(midi_read_failure(engine).kind, MIDI_FAILURE_NONE);
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        install_recording_control();
        EXPECT_FALSE(parse_bytes(file.substr(0, cut)).ok);
        EXPECT_LE(recorder().boxes.size(), cut >= 14 ? 0u : 1u);
        // Up to byte 12 the division reads as 0; at 13 its high byte alone is a time base.
        const char* reason = cut <= 12                 ? "not a MIDI file"
                             : cut < first_track_end ? "damaged MIDI file: track 1 of 2 ends early"
                                                     : "damaged MIDI file: track 2 of 2 ends early";
        EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), reason);
    }
}

// A directory opened as a stream, as the path search can, reads as one.
TEST_F(Reader, ADirectoryIsNamed)
{
    TempDir dir;
    FILE* stream = std::fopen(dir.path().c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    int32_t count = -1, length = -1;
    EXPECT_EQ(parse_midi_file(engine, stream, &count, &length), nullptr);
    std::fclose(stream);
    EXPECT_EQ(midi_read_failure(engine).error, EISDIR);
    EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), "is a directory");
    EXPECT_TRUE(recorder().boxes.empty());

    // The next read starts afresh.
    MidiTrack t;
    t.note_on(0, 0, 60, 100).end();
    ASSERT_TRUE(parse_bytes(one_track(t)).ok);
    EXPECT_EQ(midi_read_failure(engine).kind, MIDI_FAILURE_NONE);
    EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), "");
}

struct OpenCase {
    const char* name;
    // Makes what is opened inside `dir` and returns the name to open.
    std::string (*make)(const TempDir& dir);
    bool behind_patch_path;   // the name is relative and `dir` is on the path list
    const char* reason;       // "opened" when a stream comes back
};

std::string readable_file(const TempDir& dir) { return dir.write("a.mid", midi_file(0, TB, {MidiTrack().end()})); }

std::string closed_file(const TempDir& dir)
{
    const std::string path = readable_file(dir);
    ::chmod(path.c_str(), 0);
    return path;
}

const OpenCase open_cases[] = {
    {"readable file", readable_file, false, "opened"},
    {"missing file", [](const TempDir& dir) { return dir.file("none.mid"); }, false, "not found"},
    {"empty name", [](const TempDir&) { return std::string(); }, false, "not found"},
    {"file that cannot be read", closed_file, false, "Permission denied"},
    {"directory", [](const TempDir& dir) { return dir.path().string(); }, false, "is a directory"},
    {"directory that cannot be read",
     [](const TempDir& dir) {
         std::filesystem::create_directory(dir.file("closed"));
         ::chmod(dir.file("closed").c_str(), 0);
         return dir.file("closed");
     },
     false, "is a directory"},
    {"file in a directory that cannot be searched",
     [](const TempDir& dir) {
         std::filesystem::create_directory(dir.file("closed"));
         dir.write("closed/a.mid", "MThd");
         ::chmod(dir.file("closed").c_str(), 0);
         return dir.file("closed/a.mid");
     },
     false, "Permission denied"},
    {"a file taken for a directory", [](const TempDir& dir) { return readable_file(dir) + "/x.mid"; }, false,
     "not found"},
    {"symbolic link loop",
     [](const TempDir& dir) {
         std::filesystem::create_symlink("b.mid", dir.file("a.mid"));
         std::filesystem::create_symlink("a.mid", dir.file("b.mid"));
         return dir.file("a.mid");
     },
     false, "Too many levels of symbolic links"},
    {"readable behind the path list",
     [](const TempDir& dir) { return std::filesystem::path(readable_file(dir)).filename().string(); }, true,
     "opened"},
    {"unreadable behind the path list",
     [](const TempDir& dir) { return std::filesystem::path(closed_file(dir)).filename().string(); }, true,
     "Permission denied"},
    {"missing behind the path list", [](const TempDir&) { return std::string("none.mid"); }, true, "not found"},
};

// Opened in a child as an ordinary user, since permissions do not stop root; the
// child also keeps its additions to the path list to itself.
std::string open_as_user(const OpenCase& c, const TempDir& dir, const std::string& name)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Relative names as given then look where an ordinary user finds nothing.
        if ((::geteuid() == 0 && ::setuid(65534) != 0) || ::chdir("/") != 0)
            ::_exit(2);
        if (c.behind_patch_path)
            add_patch_path(engine, dir.path().c_str());
        FILE* file = open_midi_file(engine, name.c_str());
        std::string text = file != nullptr ? "opened" : midi_failure_text(midi_read_failure(engine));
        if (file != nullptr && midi_read_failure(engine).kind != MIDI_FAILURE_NONE)
            text = "opened with a reason";
        if (file == nullptr && engine.found_path[0] != '\0')
            text += " (a name was left behind)";
        if (file != nullptr)
            std::fclose(file);
        const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return text;
}

TEST_F(Reader, OpeningSaysWhyAFileWasNotOpened)
{
    for (const OpenCase& c : open_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string name = c.make(dir);
        EXPECT_EQ(open_as_user(c, dir, name), c.reason);
        // Let the directory's removal see into what was closed.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (!entry.is_symlink())
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all);
        }
    }
}

// A track time past 2^31 - 1 ticks would wrap: refused with one line, no box.
TEST_F(Reader, RefusesATrackTimePast31Bits)
{
    const std::string near_limit = vlq(0x0FFFFFFF) + "\x80\x3C\x40";   // note-offs under running status
    std::string events = std::string("\x00\x90\x3C\x40", 4);
    for (int i = 0; i < 8; ++i)
        events += near_limit;   // 8 * (2^28 - 1) = 2^31 - 8 ticks
    const std::string fits = events + vlq(7) + "\x3C\x40";
    const std::string end = std::string("\x00\xFF\x2F\x00", 4);

    // 2^31 - 1 ticks at one sample per tick: the last note-off lands at the limit.
    const Parsed ok = parse_bytes(header(0, 1, TB) + track_chunk(fits + end));
    ASSERT_TRUE(ok.ok) << recorded_text();
    EXPECT_EQ(ok.length, INT32_MAX);

    install_recording_control();
    const Parsed over = parse_bytes(header(0, 1, TB) + track_chunk(events + vlq(8) + "\x3C\x40" + end));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
    EXPECT_TRUE(recorder().boxes.empty());
    EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), "MIDI file too long");

    // The wrap can come from skipped messages alone.
    install_recording_control();
    const Parsed skipped = parse_bytes(header(0, 1, TB) + track_chunk(events + vlq(8) + "\xFF\x01\x00" + end));
    EXPECT_FALSE(skipped.ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
    EXPECT_EQ(midi_failure_text(midi_read_failure(engine)), "MIDI file too long");

    // Ticks that fit but samples that do not: one tick per quarter is 4000 samples here.
    install_recording_control();
    MidiTrack slow;
    slow.note_on(0, 0, 60, 100).note_off(600000, 0, 60).end();
    EXPECT_FALSE(parse_bytes(midi_file(0, 1, {slow})).ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
    EXPECT_EQ(midi_read_failure(engine).kind, MIDI_FAILURE_TOO_LONG);
}

}  // namespace
