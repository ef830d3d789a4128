// The event list builder: tick to sample conversion, the start at the first note,
// bank and program filtering, ignored channels, instrument marks and the end marker.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/patch_config.h"
#include "records/engine.h"
#include "midi/event_builder.h"
#include "tests/midi/midi_fixture.h"
#include "tests/support/click_track.h"
#include "tests/support/test_engine.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int TB = 4000;   // one sample per tick at the fixture's 8000 Hz

class Builder : public MidiTest {};

Parsed parse_track_events(const MidiTrack& t, int time_base = TB) { return parse_bytes(midi_file(0, time_base, {t})); }

TEST_F(Builder, TheSongStartsAtItsFirstNote)
{
    MidiTrack t;
    t.program(0, 0, 5).controller(960, 0, 7, 100).note_on(960, 0, 60, 90).note_off(100, 0, 60).end(30);
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(p.events), (Strings{"0 c0 start 0 0", "0 c0 program 5 0", "0 c0 volume 100 0",
                                           "0 c0 on 60 90", "100 c0 off 60 64", "100 c0 end 0 0"}));
    EXPECT_EQ(p.length, 100);
}

TEST_F(Builder, DropsProgramChangesThatChangeNothing)
{
    MidiTrack t;
    t.program(0, 0, 0)   // already in force at the start
        .program(0, 1, 5)
        .program(1, 1, 5)
        .program(1, 1, 6)
        .program(1, 1, 5)
        .note_on(1, 1, 60, 90)
        .end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c1 program 5 0", "0 c1 program 6 0", "0 c1 program 5 0", "0 c1 on 60 90"}));
    EXPECT_EQ(engine.melodic_banks[0]->at(5).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.melodic_banks[0]->at(6).instrument, nullptr);   // no note played it
}

TEST_F(Builder, ADefaultInstrumentSuppressesMelodicProgramsAndMarks)
{
    engine.default_program = -1;
    define_bank(engine.drum_sets, 3);
    MidiTrack t;
    t.program(0, 0, 7).note_on(0, 0, 60, 90).program(0, 9, 3).note_on(0, 9, 36, 90).end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 90", "0 c9 program 3 0", "0 c9 on 36 90"}));
    for (int32_t slot = 0; slot < 128; ++slot)
        EXPECT_EQ(engine.melodic_banks[0]->at(slot).instrument, nullptr) << slot;
    EXPECT_EQ(engine.drum_sets[3]->at(36).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.drum_sets[0]->at(36).instrument, nullptr);
}

TEST_F(Builder, AnUndefinedBankBecomesBankZero)
{
    define_bank(engine.melodic_banks, 5);
    MidiTrack t;
    t.controller(0, 0, 0, 7)   // undefined, so 0, which is in force: dropped
        .program(0, 0, 3)
        .note_on(0, 0, 60, 90)
        .controller(1, 0, 0, 5)
        .note_on(0, 0, 61, 90)
        .controller(1, 0, 0, 8)   // undefined: back to 0
        .note_on(0, 0, 62, 90)
        .end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 program 3 0", "0 c0 on 60 90", "1 c0 bank 5 0", "1 c0 on 61 90",
                                          "2 c0 bank 0 0", "2 c0 on 62 90"}));
    EXPECT_EQ(engine.melodic_banks[0]->at(3).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.melodic_banks[5]->at(3).instrument, INSTRUMENT_NEEDED);
}

TEST_F(Builder, TheDrumChannelTakesItsSetFromProgramChangesOnly)
{
    define_bank(engine.melodic_banks, 2);
    define_bank(engine.drum_sets, 2);
    engine.drum_channel = 4;
    MidiTrack t;
    t.controller(0, 4, 0, 2)   // bank selects on the drum channel are dropped
        .program(0, 4, 0)        // drum set 0 is in force
        .program(0, 4, 9)        // undefined: 0 again
        .note_on(0, 4, 35, 90)
        .program(0, 4, 2)
        .note_on(0, 4, 38, 90)
        .program(0, 4, 2)
        .controller(0, 9, 0, 2)   // channel 9 is melodic here
        .note_on(0, 9, 38, 90)
        .end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)),
              (Strings{"0 c4 on 35 90", "0 c4 program 2 0", "0 c4 on 38 90", "0 c9 bank 2 0", "0 c9 on 38 90"}));
    EXPECT_EQ(engine.drum_sets[0]->at(35).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.drum_sets[2]->at(38).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.melodic_banks[2]->at(0).instrument, INSTRUMENT_NEEDED);
}

TEST_F(Builder, MarksOnlySlotsWithoutAnInstrument)
{
    auto* loaded = reinterpret_cast<Instrument*>(uintptr_t{0x1000});
    engine.melodic_banks[0]->at(0).instrument = loaded;
    MidiTrack t;
    t.note_on(0, 0, 60, 90).note_on(0, 9, 42, 90).end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(engine.melodic_banks[0]->at(0).instrument, loaded);
    EXPECT_EQ(engine.drum_sets[0]->at(42).instrument, INSTRUMENT_NEEDED);
    engine.melodic_banks[0]->at(0).instrument = nullptr;
}

TEST_F(Builder, IgnoredChannelsAreDroppedButTheirTicksCount)
{
    engine.ignored_channels = 1 << 2 | 1 << 9;
    MidiTrack t;
    t.note_on(0, 2, 50, 90)   // ignored: the song does not start here
        .note_on(5, 0, 60, 90)
        .note_on(10, 2, 50, 90)
        .program(0, 2, 8)
        .note_on(0, 9, 36, 90)
        .note_off(10, 0, 60)
        .end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 90", "20 c0 off 60 64"}));
    EXPECT_EQ(engine.drum_sets[0]->at(36).instrument, nullptr);
    EXPECT_EQ(engine.melodic_banks[0]->at(0).instrument, INSTRUMENT_NEEDED);
}

// 44100 * 500000 / (480 * 1000000) = 45.9375 samples per tick, each interval
// truncated on its own.
TEST_F(Builder, ConvertsTicksIntervalByInterval)
{
    use_capture_driver(44100, ENCODING_16BIT);
    MidiTrack t;
    t.note_on(0, 0, 60, 90).note_off(16, 0, 60);
    for (int i = 0; i < 16; ++i)
        t.note_on(1, 0, 61, 90);
    t.end();
    const Parsed p = parse_track_events(t, 480);
    ASSERT_TRUE(p.ok);
    const std::vector<MidiEvent> events = body(p);
    ASSERT_EQ(events.size(), 18u);
    EXPECT_EQ(events[1].time, 735);            // 16 ticks at once: exact
    EXPECT_EQ(events[2].time, 735 + 45);       // one tick: 45.9375 truncated
    EXPECT_EQ(events[17].time, 735 + 16 * 45);
    EXPECT_EQ(p.length, 735 + 16 * 45);
}

TEST_F(Builder, ATempoChangeTakesEffectAfterItsNode)
{
    MidiTrack t;
    t.note_on(0, 0, 60, 90).tempo(10, 1000000).note_off(10, 0, 60).tempo(0, 250000).note_on(8, 0, 62, 90).end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(body(p)), (Strings{"0 c0 on 60 90", "30 c0 off 60 64", "34 c0 on 62 90"}));
}

TEST_F(Builder, ASongWithoutNotesHasLengthZero)
{
    MidiTrack t;
    t.controller(100, 0, 7, 90).program(100, 0, 4).end(100);
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe(p.events), (Strings{"0 c0 start 0 0", "0 c0 volume 90 0", "0 c0 program 4 0", "0 c0 end 0 0"}));
    EXPECT_EQ(p.length, 0);
}

// A total past 2^31 - 1 samples would wrap: the file is refused with one line.
TEST_F(Builder, RefusesASongLongerThan31BitsOfSamples)
{
    MidiTrack fits, over;
    fits.note_on(0, 0, 60, 90).note_off(0x3FFFFFFF, 0, 60).note_on(0x3FFFFFFF, 0, 60, 90).note_off(1, 0, 60).end();
    const Parsed ok = parse_track_events(fits);
    ASSERT_TRUE(ok.ok) << recorded_text();
    EXPECT_EQ(ok.length, INT32_MAX);

    // Two samples per tick: a tick count that fits gives a total that does not.
    over.note_on(0, 0, 60, 90).tempo(0, 1000000).note_off(0x40000000, 0, 60).end();
    install_recording_control();
    const Parsed refused = parse_track_events(over);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
    EXPECT_TRUE(recorder().boxes.empty());
}

// ---- exact timing ----

// The times of the note-ons, on the file's time line (the lead-in added back).
std::vector<int64_t> note_on_times(const Parsed& p)
{
    std::vector<int64_t> times;
    for (const MidiEvent& e : p.events)
        if (e.type == EV_NOTE_ON)
            times.push_back(e.time + skipped_lead_in(engine));
    return times;
}

struct ClickCase {
    int32_t rate;
    int32_t bends;                  // a beat
    int32_t plain_loss_per_beat;    // samples the default's truncations lose each beat
};

class ClickTiming : public MidiTest, public testing::WithParamInterface<ClickCase> {};

// Ten minutes of clicks: with exact timing every click is within a sample of k / 2
// seconds; without it each interval is truncated as before, so the clicks drift early
// by the same samples each beat (the bytes a render has always had).
TEST_P(ClickTiming, ExactTimingHoldsEveryClickToItsTimeOverTenMinutes)
{
    const auto [rate, bends, loss] = GetParam();
    use_capture_driver(rate, ENCODING_16BIT);
    const std::string song = click_track(1200, bends);
    const Parsed plain = parse_bytes(song);
    const std::vector<int64_t> plain_clicks = note_on_times(plain);
    engine.exact_timing = true;
    const Parsed exact = parse_bytes(song);
    const std::vector<int64_t> exact_clicks = note_on_times(exact);
    ASSERT_TRUE(plain.ok && exact.ok);
    ASSERT_EQ(exact_clicks.size(), 1200u);
    ASSERT_EQ(plain_clicks.size(), 1200u);
    ASSERT_EQ(exact.events.size(), plain.events.size());
    int64_t worst = 0;
    for (size_t k = 0; k < exact_clicks.size(); ++k) {
        const int64_t due = static_cast<int64_t>(k) * rate / 2;
        worst = std::max(worst, std::abs(exact_clicks[k] - due));
        EXPECT_EQ(plain_clicks[k], due - static_cast<int64_t>(k) * loss) << k;
        EXPECT_EQ(exact.events[k].type, plain.events[k].type);
    }
    EXPECT_LE(worst, 1);
    // The song ends at its last event: the last click's note-off, or a bend after it.
    const int64_t last_tick = 1199 * 480 + std::max(CLICK_LENGTH, bends > 0 ? (bends - 1) * 480 / bends : 0);
    EXPECT_LE(std::abs(exact.length - last_tick * rate / 960), 1);
}

const ClickCase click_cases[] = {{44100, 0, 1}, {22050, 0, 1}, {44100, 8, 3}, {22050, 8, 2}};
INSTANTIATE_TEST_SUITE_P(RatesAndBends, ClickTiming, testing::ValuesIn(click_cases));

// A tempo map of odd values and an odd time base: every event within half a sample of
// its time worked out in long double from the tempo segments, lead-in included.
TEST_F(Builder, ExactTimingFollowsAnOddTempoMap)
{
    use_capture_driver(44100, ENCODING_16BIT);
    engine.exact_timing = true;
    const uint32_t tempos[] = {333333, 500001, 1, 16777215, 428571, 0, 600000};
    MidiTrack t;
    t.controller(37, 0, 7, 100);   // before the first note: the lead-in
    std::vector<long double> due;
    long double seconds = 37 * 500000.0L / (96 * 1e6L);
    uint32_t tempo = 500000;
    for (int i = 0; i < 700; ++i) {
        if (i % 100 == 0) {
            tempo = tempos[i / 100];
            t.tempo(0, tempo);
        }
        const uint32_t delta = 1 + static_cast<uint32_t>(i * 7919) % 193;
        t.note_on(delta, 0, 60, 90);
        seconds += delta * static_cast<long double>(tempo) / (96 * 1e6L);
        due.push_back(seconds * 44100);
    }
    t.end();
    const Parsed p = parse_track_events(t, 96);
    ASSERT_TRUE(p.ok);
    const std::vector<int64_t> times = note_on_times(p);
    ASSERT_EQ(times.size(), due.size());
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_LE(std::fabs(static_cast<long double>(times[i]) - due[i]), 0.5L) << i;
    EXPECT_EQ(skipped_lead_in(engine), times[0]);
    EXPECT_EQ(p.events[1].time, 0);   // the controller before the first note plays at its start
}

// The largest tick and tempo at the highest rate need 73 bits: no overflow, a lead-in
// of 2^31 ticks at the slowest tempo, and a song past 2^31 - 1 samples refused.
TEST_F(Builder, ExactTimingTakesTheLargestTicksAndTempos)
{
    use_capture_driver(192000, ENCODING_16BIT);
    engine.exact_timing = true;
    MidiTrack late;
    late.tempo(0, 16777215).note_on(0x7FFFFFFF, 0, 60, 90).end();
    const Parsed p = parse_track_events(late, 1);
    ASSERT_TRUE(p.ok) << recorded_text();
    EXPECT_EQ(p.length, 0);
    // 2147483647 × 16777215 × 192000 / 1e6, rounded.
    EXPECT_EQ(skipped_lead_in(engine), 6917528612102996LL);

    MidiTrack over;
    over.note_on(0, 0, 60, 90).tempo(0, 16777215).note_off(0x7FFFFFFF, 0, 60).end();
    install_recording_control();
    EXPECT_FALSE(parse_track_events(over, 1).ok);
    EXPECT_EQ(recorder().messages, (Strings{"MIDI file too long"}));
}

// ---- fallbacks ----

// Notes in a bank or drum set the configuration lacks play table 0's slot; each slot
// asked for is recorded once, in the order first asked, and none for a bank that exists.
TEST_F(Builder, RecordsTheSlotsThatFellBackToTableZero)
{
    define_bank(engine.melodic_banks, 2);
    MidiTrack t;
    t.controller(0, 0, 0, 8).program(0, 0, 5).note_on(0, 0, 60, 90).note_on(1, 0, 62, 90)   // bank 8 twice
        .program(0, 9, 16).note_on(0, 9, 36, 90).note_on(0, 9, 38, 90).note_on(0, 9, 36, 90)
        .controller(0, 1, 0, 2).note_on(0, 1, 60, 90)                                      // bank 2 exists
        .controller(0, 0, 0, 0).note_on(0, 0, 60, 90)                                      // bank 0 asked
        .end();
    const Parsed p = parse_track_events(t);
    ASSERT_TRUE(p.ok);
    std::vector<std::string> recorded;
    for (int32_t i = 0; i < engine.fallback_slot_count; ++i) {
        const FallbackSlot& f = engine.fallback_slots[i];
        recorded.push_back((f.drum ? "drum set " : "bank ") + std::to_string(f.table) + " slot " + std::to_string(f.slot));
    }
    EXPECT_EQ(recorded, (Strings{"bank 8 slot 5", "drum set 16 slot 36", "drum set 16 slot 38"}));
    EXPECT_EQ(engine.melodic_banks[0]->at(5).instrument, INSTRUMENT_NEEDED);
    EXPECT_EQ(engine.drum_sets[0]->at(38).instrument, INSTRUMENT_NEEDED);

    // With a default instrument the melodic notes play it whatever the bank: no fallback.
    engine.default_program = -1;
    MidiTrack d;
    d.controller(0, 0, 0, 8).note_on(0, 0, 60, 90).end();
    ASSERT_TRUE(parse_track_events(d).ok);
    EXPECT_EQ(engine.fallback_slot_count, 0);
}

}  // namespace
