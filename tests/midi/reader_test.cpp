// The Standard MIDI File reader: container and header checks, track merging,
// running status, controller translation and damaged files. With the fixture's
// 8000 Hz output and time base 4000, one tick is one output sample.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi/midi_reader.h"
#include "platform/messages.h"
#include "tests/midi/midi_fixture.h"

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
    define_bank(melodic_banks, 5);   // so that the builder keeps the selects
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
    reset_midi_reader_state();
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
    const char* box;   // null: no box
};

std::string track_chunk(const std::string& events) { return "MTrk" + be32(static_cast<uint32_t>(events.size())) + events; }

std::string header(int format, int tracks, int division, uint32_t length = 6)
{
    return "MThd" + be32(length) + be16(format) + be16(tracks) + be16(division & 0xFFFF);
}

const std::string good_track = track_chunk(std::string("\x00\x90\x3C\x40\x00\xFF\x2F\x00", 8));

std::vector<FailureCase> failure_cases()
{
    return {
        {"empty", "", nullptr},
        {"three bytes", "MTh", nullptr},
        {"short riff prefix", "RIFF" + std::string(12, 'x'), nullptr},
        {"short riff prefix before the id", "RIFF" + std::string(16, 'x') + "MTh", nullptr},
        {"no header length", "MThd", "Not a MIDI file"},
        {"short header length", std::string("MThd\x00\x00", 6), "Not a MIDI file"},
        {"riff without header length", "RIFF" + std::string(16, 'x') + "MThd", "Not a MIDI file"},
        {"wrong id", "MThx" + be32(6) + be16(0) + be16(1) + be16(TB) + good_track, "Not a MIDI file"},
        {"header length 5", header(0, 1, TB, 5) + good_track, "Not a MIDI file"},
        {"format 3", header(3, 1, TB) + good_track, "Unknown MIDI format"},
        {"format 3 with division 0", header(3, 1, 0) + good_track, "Unknown MIDI format"},
        {"division 0", header(1, 1, 0) + good_track, "Not a MIDI file"},
        {"smpte with 0 ticks", header(1, 1, 0xE700) + good_track, "Not a MIDI file"},
        {"header fields missing", "MThd" + be32(6) + be16(1), "Not a MIDI file"},
        // Compared unsigned: a huge header length is skipped, and the track is then missing.
        {"header length 2^32-1", header(0, 1, TB, 0xFFFFFFFF) + good_track, nullptr},
        {"no track", header(0, 1, TB), nullptr},
        {"track header cut", header(0, 1, TB) + std::string("MTrk\x00\x00", 6), nullptr},
        {"not a track chunk", header(0, 1, TB) + "XTrk" + good_track.substr(4), nullptr},
        {"second track missing", header(1, 2, TB) + good_track, nullptr},
        {"no end of track", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C\x40", 4)), nullptr},
        {"cut inside a delta time", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C\x40\x81\x80", 6)),
         nullptr},
        {"cut inside a sysex length", header(0, 1, TB) + track_chunk(std::string("\x00\xF0\x81", 3)), nullptr},
        {"cut inside a meta length", header(0, 1, TB) + track_chunk(std::string("\x00\xFF\x01\x83", 4)), nullptr},
        {"cut inside a meta event", header(0, 1, TB) + track_chunk(std::string("\x00\xFF\x01\x05" "ab", 6)), nullptr},
        {"sysex longer than the file", header(0, 1, TB) + track_chunk(std::string("\x00\xF0\x8F\xFF\x7F", 5)),
         nullptr},
        {"cut inside a note", header(0, 1, TB) + track_chunk(std::string("\x00\x90\x3C", 3)), nullptr},
    };
}

TEST_F(Reader, FailureTable)
{
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        install_recording_control();
        const Parsed p = parse_bytes(c.bytes);
        EXPECT_FALSE(p.ok);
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

TEST_F(Reader, AReadErrorInTheHeaderLengthSaysSo)
{
    std::string bytes = "MThd";
    FILE* file = fopencookie(&bytes, "r", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    int32_t count = -1, length = -1;
    EXPECT_EQ(parse_midi_file(file, &count, &length), nullptr);
    std::fclose(file);
    ASSERT_EQ(recorder().boxes.size(), 1u);
    EXPECT_EQ(recorder().boxes[0].text, "Error reading file");
}

// Every cut of a good file fails, at once, with at most one box, and none once the
// header is whole; a cut in the header never parses either.
TEST_F(Reader, EveryCutOfAFileFails)
{
    MidiTrack a, b;
    a.note_on(0, 0, 60, 100).controller(200, 0, 7, 90).tempo(0, 600000).sysex(300, "abc").pitch_bend(0x4000, 0, 8192)
        .end(5);
    b.running_status(true).note_on(1, 1, 40, 50).note_on(2, 1, 41, 50).meta(0, 3, "name").end();
    const std::string file = midi_file(1, TB, {a, b});
    ASSERT_TRUE(parse_bytes(file).ok);
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        install_recording_control();
        EXPECT_FALSE(parse_bytes(file.substr(0, cut)).ok);
        EXPECT_LE(recorder().boxes.size(), cut >= 14 ? 0u : 1u);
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

    // The wrap can come from skipped messages alone.
    install_recording_control();
    const Parsed skipped = parse_bytes(header(0, 1, TB) + track_chunk(events + vlq(8) + "\xFF\x01\x00" + end));
    EXPECT_FALSE(skipped.ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
}

}  // namespace
