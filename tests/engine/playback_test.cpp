/*
 * Plays small hand-made event lists through play_events at 8000 Hz mono and checks the result, the
 * frames written, the discards and drains, and the moments at which commands are polled. The
 * capture driver logs the audio side, and the recorder supplies commands through its queue or a
 * callback, which has to be installed before the song is played. Audio goes out in blocks of 8192
 * frames, and polls come before events and at block boundaries, so a test places an event wherever
 * it needs a poll at an exact position. The engine is shared by the tests, so the fixture sets the
 * fields they rely on and restores the output driver afterwards.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/playback.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/capture_driver.h"
#include "tests/support/recording_control.h"
#include "tests/support/test_engine.h"

namespace {

constexpr int32_t RATE = 8000;   // tail pass: 2000 frames; BACK threshold: 16000

// Takes the type before the channel, the other way round from MidiEvent's own order, so that the
// channel and data bytes can be left out.
MidiEvent ev(int32_t time, uint8_t type, uint8_t channel = 0, uint8_t d1 = 0, uint8_t d2 = 0)
{
    return MidiEvent{time, channel, type, d1, d2};
}

// What one poll saw: the position in frames and the index in `events_` of the event about to be
// handled.
struct Read {
    int32_t position;
    int32_t event_index;
};

class Playback : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        // Has to be read before the capture driver takes its place; TearDown puts it back.
        saved_output_ = engine.current_output;
        use_capture_driver(RATE, ENCODING_16BIT | ENCODING_MONO);
        engine.output_level_percent = 70;
        engine.effects = 0;
    }
    void TearDown() override { set_current_output(engine, saved_output_); }

    // The list is kept in the fixture because the engine walks it by pointer and the poll log
    // subtracts its start address. The last event's time is passed as the song's length, so the
    // list must not be empty and must finish with its end marker.
    int play(std::vector<MidiEvent> list)
    {
        events_ = std::move(list);
        return play_events(engine, events_.data(), events_.back().time);
    }

    // Serves `code` once, at the first poll at which `when` holds; records every poll.
    template <typename When>
    void serve_once(When when, int32_t code, int32_t argument = 0)
    {
        // `sent` belongs to the callback and lasts from poll to poll, which is why the lambda is
        // mutable.
        recorder().command_source = [this, when, code, argument, sent = false](int32_t* arg) mutable {
            reads_.push_back({engine.play_position, static_cast<int32_t>(engine.current_event - events_.data())});
            // Once the command is sent, `when` is not asked again. A song that rewinds and passes
            // the same position a second time therefore gets no second command.
            if (sent || !when())
                return static_cast<int32_t>(CC_NONE);
            sent = true;
            *arg = argument;
            return code;
        };
    }

    std::vector<MidiEvent> events_;
    std::vector<Read> reads_;
    OutputDriver* saved_output_ = nullptr;
};

// Nothing sorts the events, so `middle` must already be in time order and lie within the length.
std::vector<MidiEvent> song_of(int32_t length, std::vector<MidiEvent> middle = {})
{
    std::vector<MidiEvent> list{ev(0, EV_START)};
    list.insert(list.end(), middle.begin(), middle.end());
    list.push_back(ev(length, EV_END));
    return list;
}

// 20000 frames and a tail of 2000 make 22000: two full blocks and a last one of 5616. The current
// time is reported at the two block boundaries only, not for the short last block.
TEST_F(Playback, ASilentSongIsItsLengthPlusOneTailPassInWholeBlocks)
{
    EXPECT_EQ(play(song_of(20000)), CC_END_OF_SONG);
    const CaptureLog& log = capture_log();
    EXPECT_EQ(log.frames(), 20000 + RATE / 4);
    EXPECT_EQ(log.block_frames, (std::vector<int32_t>{8192, 8192, 22000 - 16384}));
    EXPECT_EQ(log.drains, 1);
    EXPECT_EQ(log.discards, 0);
    EXPECT_EQ(recorder().current_times, (std::vector<int32_t>{8192, 16384}));
    for (const int32_t v : log.samples)
        ASSERT_EQ(v, 0);
}

TEST_F(Playback, EventsThatShareATimeDispatchBeforeItsAudio)
{
    // The condition never holds, so this only logs the polls. The song is shorter than a block,
    // which leaves one poll for each of its five events.
    serve_once([] { return false; }, CC_NONE);
    play(song_of(1000, {ev(0, EV_VOLUME, 0, 10), ev(0, EV_PAN, 0, 5), ev(500, EV_VOLUME, 0, 20)}));
    ASSERT_EQ(reads_.size(), 5u);
    const Read expected[] = {{0, 0}, {0, 1}, {0, 2}, {500, 3}, {1000, 4}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reads_[i].position, expected[i].position) << i;
        EXPECT_EQ(reads_[i].event_index, expected[i].event_index) << i;
    }
    EXPECT_EQ(engine.channels[0].volume, 20);
    EXPECT_EQ(engine.channels[0].panning, 5);
    EXPECT_EQ(capture_log().frames(), 1000 + RATE / 4);
}

// A fixture per case, so that every case starts from SetUp and TearDown restores the driver.
template <typename Case>
class PlaybackCase : public Playback, public testing::WithParamInterface<Case> {};

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Cases print as their names in test listings.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<int32_t> positions_of(const std::vector<Read>& reads)
{
    std::vector<int32_t> positions;
    for (const Read& r : reads)
        positions.push_back(r.position);
    return positions;
}

struct ForwardCase {
    const char* name;
    int32_t at;   // where the skip of 3 s (24000 frames) is asked for
    int result;
    int32_t frames;
    int32_t last_poll;
};
using Forward = PlaybackCase<ForwardCase>;

// A volume event at the chosen position forces a poll there; otherwise 15999 would fall between
// two block boundaries and never be seen.
TEST_P(Forward, LandingOnTheEndGivesNextWithoutADiscard)
{
    const ForwardCase& c = GetParam();
    serve_once([at = c.at] { return engine.play_position == at; }, CC_FORWARD, 3 * RATE);
    EXPECT_EQ(play(song_of(40000, {ev(c.at, EV_VOLUME, 0, 1)})), c.result);
    EXPECT_EQ(capture_log().discards, 0);
    EXPECT_EQ(capture_log().frames(), c.frames);
    ASSERT_FALSE(reads_.empty());
    EXPECT_EQ(reads_.back().position, c.last_poll);
}

const ForwardCase forward_cases[] = {
    // 16000 + 24000 = 40000 = the length: next; only the block at 8192 was written.
    {"OnTheEnd", 16000, CC_NEXT, 8192, 16000},
    // 15999 + 24000 = 39999 lands inside and plays on to the end: the block at 8192,
    // then 1 frame to 40000 (the partial block before the skip was dropped), then one
    // silent tail pass of 8000 / 4 = 2000.
    {"OneSampleEarlier", 15999, CC_END_OF_SONG, 8192 + 1 + 2000, 40000},
};
INSTANTIATE_TEST_SUITE_P(Playback, Forward, testing::ValuesIn(forward_cases), case_name<ForwardCase>);

// 16000 - 24000 is below zero, so the song goes back to 0 and no further. The polls before that
// are at 0, 8192 and 16000, which makes the rewinding one the third.
TEST_F(Playback, RewindWithinTheFirstThreeSecondsRestartsAtZero)
{
    serve_once([] { return engine.play_position == 16000; }, CC_REWIND, 3 * RATE);
    EXPECT_EQ(play(song_of(40000, {ev(16000, EV_VOLUME, 0, 1)})), CC_END_OF_SONG);
    ASSERT_GE(reads_.size(), 3u);
    EXPECT_EQ(reads_[2].position, 16000);   // the poll that rewound
    EXPECT_EQ(reads_[3].position, 0);       // the poll's next read, after the seek
    EXPECT_EQ(capture_log().discards, 0);
    // 8192 frames were written before the rewind; the partial block was dropped.
    EXPECT_EQ(capture_log().frames(), 8192 + 40000 + RATE / 4);
}

struct BackCase {
    const char* name;
    int32_t at;
    int result;
};
using Back = PlaybackCase<BackCase>;

// The threshold itself counts as late: 16000 restarts the song and 15999 goes to the previous one.
// Either way play_events returns the answer to its caller instead of playing on, and discards the
// pending output once.
TEST_P(Back, RestartsFromTwoSecondsOnAndGoesBackBefore)
{
    const BackCase& c = GetParam();
    serve_once([at = c.at] { return engine.play_position == at; }, CC_BACK);
    EXPECT_EQ(play(song_of(40000, {ev(c.at, EV_VOLUME, 0, 1)})), c.result);
    EXPECT_EQ(capture_log().discards, 1);
}

// Two seconds at 8000 Hz are 16000 frames.
const BackCase back_cases[] = {{"AtTwoSeconds", 16000, CC_RESTART}, {"JustBefore", 15999, CC_PREVIOUS}};
INSTANTIATE_TEST_SUITE_P(Playback, Back, testing::ValuesIn(back_cases), case_name<BackCase>);

// `change` is added to the level, not put in its place: 70 + 1000 = 1070 is held at 800, and 70 -
// 1000 = -930 at 0.
struct VolumeCase {
    const char* name;
    int32_t start, change, expected;
    double gain;
};
using Volume = PlaybackCase<VolumeCase>;

TEST_P(Volume, ClampsAtZeroAndEightHundred)
{
    const VolumeCase& c = GetParam();
    engine.output_level_percent = c.start;
    recorder().commands = {{CC_VOLUME, c.change}};
    EXPECT_EQ(play(song_of(100)), CC_END_OF_SONG);
    EXPECT_EQ(engine.output_level_percent, c.expected);
    EXPECT_DOUBLE_EQ(engine.output_gain, c.gain);
}

// The gain is the level in percent: 800 % is 8.0, 100 % is 1.0.
const VolumeCase volume_cases[] = {{"PastTheTop", 70, 1000, 800, 8.0},
                                   {"PastTheBottom", 70, -1000, 0, 0.0},
                                   {"Inside", 70, 30, 100, 1.0},
                                   {"AtTheTop", 800, 1, 800, 8.0},
                                   {"AtTheBottom", 0, -1, 0, 0.0}};
INSTANTIATE_TEST_SUITE_P(Playback, Volume, testing::ValuesIn(volume_cases), case_name<VolumeCase>);

struct SeekCase {
    const char* name;
    int32_t target;
    int result;
    int32_t frames;
    std::vector<int32_t> polls;   // play_position at every poll
};
using Seek = PlaybackCase<SeekCase>;

// Unlike a forward skip, a seek discards pending output even when it lands on the end and nothing
// has been written.
TEST_P(Seek, BeyondTheEndGivesNextAndInsideMovesOn)
{
    const SeekCase& c = GetParam();
    serve_once([] { return true; }, CC_SEEK, c.target);
    EXPECT_EQ(play(song_of(40000)), c.result);
    EXPECT_EQ(capture_log().discards, 1);
    EXPECT_EQ(capture_log().frames(), c.frames);
    // No poll is expected at 30000 itself, since no event lies there; the next one comes a full
    // block later.
    EXPECT_EQ(positions_of(reads_), c.polls);
}

const SeekCase seek_cases[] = {
    // At the first poll, before anything was computed.
    {"ToTheEnd", 40000, CC_NEXT, 0, {0}},
    // From 30000: a block of 8192 (then a poll at 38192), 1808 frames to the end marker
    // (a poll before it), then one silent tail pass of 2000.
    {"Inside", 30000, CC_END_OF_SONG, 10000 + RATE / 4, {0, 30000 + 8192, 40000}},
};
INSTANTIATE_TEST_SUITE_P(Playback, Seek, testing::ValuesIn(seek_cases), case_name<SeekCase>);

// Here play_events carries out the restart itself and goes on to the normal end. Of the first
// 12000 frames one block of 8192 was written and the other 3808 were dropped, then the whole song
// and its tail follow.
TEST_F(Playback, RestartDiscardsAndPlaysFromZero)
{
    serve_once([] { return engine.play_position == 12000; }, CC_RESTART);
    EXPECT_EQ(play(song_of(20000, {ev(12000, EV_VOLUME, 0, 1)})), CC_END_OF_SONG);
    EXPECT_EQ(capture_log().discards, 1);
    EXPECT_EQ(capture_log().frames(), 8192 + 20000 + RATE / 4);
}

struct TailCase {
    const char* name;
    int32_t command;
    int result;
    int32_t drains;
};
using Tail = PlaybackCase<TailCase>;

// A stop in the tail returns at once without draining. A restart there does not play the song
// again: the tail is cut, the output drained and the song reported as ended. Both discard once.
TEST_P(Tail, StopEndsWithStopAndRestartLetsItEnd)
{
    // The first pass of the tail runs from 8000 to 10000 and so crosses 8192, the only poll after
    // the end marker.
    const TailCase& c = GetParam();
    // The song ends at 8000: the tail's first pass crosses the block boundary and polls.
    serve_once([] { return engine.play_position > 8000; }, c.command);
    EXPECT_EQ(play(song_of(8000)), c.result);
    EXPECT_EQ(capture_log().drains, c.drains);
    EXPECT_EQ(capture_log().discards, 1);
}

const TailCase tail_cases[] = {{"Stop", CC_STOP, CC_STOP, 0}, {"Restart", CC_RESTART, CC_END_OF_SONG, 1}};
INSTANTIATE_TEST_SUITE_P(Playback, Tail, testing::ValuesIn(tail_cases), case_name<TailCase>);

// Polls 1 to 6 come before events 0 to 5, so the seek is asked for at 300, before the pitch bend
// is handled. Replay then has to supply the bend, and the next poll is the one before the pan
// event at 5000, index 6.
TEST_F(Playback, ASeekReplaysChannelStateUpToItsTarget)
{
    Channel seen{};
    Channel seen_bend{};
    // Stays at -1 if the seventh poll never comes, so the index check below fails in that case.
    int32_t seen_index = -1;
    int32_t polls = 0;
    recorder().command_source = [&](int32_t* argument) -> int32_t {
        ++polls;
        if (polls == 6) {   // before the event at 300
            *argument = 4000;
            return CC_SEEK;
        }
        if (polls == 7) {   // the last replayed event was dispatched again without a poll
            // Copied during the poll because the song plays on: the pan event handled right after
            // it would change channel 0.
            seen = engine.channels[0];
            seen_bend = engine.channels[1];
            seen_index = static_cast<int32_t>(engine.current_event - events_.data());
            EXPECT_EQ(engine.play_position, 5000);
        }
        return CC_NONE;
    };
    play(song_of(10000, {ev(100, EV_PROGRAM, 0, 5), ev(200, EV_VOLUME, 0, 30), ev(250, EV_NOTE_ON, 0, 60, 100),
                         ev(260, EV_SUSTAIN, 0, 127), ev(300, EV_PITCH_BEND, 1, 0, 100),
                         ev(5000, EV_PAN, 0, 10)}));
    EXPECT_EQ(seen.program, 5);
    EXPECT_EQ(seen.volume, 30);
    EXPECT_EQ(seen.sustain, 127);
    // The pan event lies beyond the target, so replay must not have applied it.
    EXPECT_EQ(seen.panning, -1);
    // The second data byte carries the upper seven bits, hence the factor 128: 100 * 128 = 12800.
    EXPECT_EQ(seen_bend.pitch_bend, 100 * 128);
    EXPECT_EQ(seen_bend.bend_factor, 0.0);
    EXPECT_EQ(seen_index, 6);
    // The partial block before the seek was dropped: audio restarts at 4000.
    EXPECT_EQ(capture_log().frames(), 10000 - 4000 + RATE / 4);
}

// Calls seek directly, so the list, length and position that it works from are set by hand first.
TEST_F(Playback, ReplayStopsOnTheEndMarker)
{
    events_ = song_of(1000, {ev(10, EV_VOLUME, 0, 3)});
    engine.event_list = events_.data();
    engine.song_length = 1000;
    engine.play_position = 0;
    // The target lies past the end at 1000. Replay halts on the end marker instead of running off
    // the list, and the position becomes 1000, not 5000.
    seek(engine, 5000);
    EXPECT_EQ(engine.current_event->type, EV_END);
    EXPECT_EQ(engine.play_position, 1000);
    EXPECT_EQ(engine.channels[0].volume, 3);
    // Going back to 0 also undoes the replayed volume of 3: the channel is at 90 again, since no
    // event up to the target sets it.
    seek(engine, 0);
    EXPECT_EQ(engine.current_event, engine.event_list);
    EXPECT_EQ(engine.play_position, 0);
    EXPECT_EQ(engine.channels[0].volume, 90);
}

}  // namespace
