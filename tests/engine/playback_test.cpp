#include <gtest/gtest.h>

#include <vector>

#include "engine/playback.h"
#include "records/control_interface.h"
#include "records/engine_state.h"
#include "tests/support/capture_driver.h"
#include "tests/support/recording_control.h"

namespace {

constexpr int32_t RATE = 8000;   // tail pass: 2000 frames; BACK threshold: 16000

MidiEvent ev(int32_t time, uint8_t type, uint8_t channel = 0, uint8_t d1 = 0, uint8_t d2 = 0)
{
    return MidiEvent{time, channel, type, d1, d2};
}

struct Read {
    int32_t position;
    int32_t event_index;
};

class Playback : public testing::Test {
protected:
    void SetUp() override
    {
        install_recording_control();
        saved_output_ = current_output;
        use_capture_driver(RATE, ENCODING_16BIT | ENCODING_MONO);
        output_level_percent = 70;
        effects = 0;
    }
    void TearDown() override { set_current_output(saved_output_); }

    int play(std::vector<MidiEvent> list)
    {
        events_ = std::move(list);
        return play_events(events_.data(), events_.back().time);
    }

    // Serves `code` once, at the first poll at which `when` holds; records every poll.
    template <typename When>
    void serve_once(When when, int32_t code, int32_t argument = 0)
    {
        recorder().command_source = [this, when, code, argument, sent = false](int32_t* arg) mutable {
            reads_.push_back({play_position, static_cast<int32_t>(current_event - events_.data())});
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

std::vector<MidiEvent> song_of(int32_t length, std::vector<MidiEvent> middle = {})
{
    std::vector<MidiEvent> list{ev(0, EV_START)};
    list.insert(list.end(), middle.begin(), middle.end());
    list.push_back(ev(length, EV_END));
    return list;
}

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
    serve_once([] { return false; }, CC_NONE);
    play(song_of(1000, {ev(0, EV_VOLUME, 0, 10), ev(0, EV_PAN, 0, 5), ev(500, EV_VOLUME, 0, 20)}));
    ASSERT_EQ(reads_.size(), 5u);
    const Read expected[] = {{0, 0}, {0, 1}, {0, 2}, {500, 3}, {1000, 4}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reads_[i].position, expected[i].position) << i;
        EXPECT_EQ(reads_[i].event_index, expected[i].event_index) << i;
    }
    EXPECT_EQ(channels[0].volume, 20);
    EXPECT_EQ(channels[0].panning, 5);
    EXPECT_EQ(capture_log().frames(), 1000 + RATE / 4);
}

TEST_F(Playback, ForwardLandingOnTheEndGivesNextWithoutADiscard)
{
    serve_once([] { return play_position == 16000; }, CC_FORWARD, 3 * RATE);
    EXPECT_EQ(play(song_of(40000, {ev(16000, EV_VOLUME, 0, 1)})), CC_NEXT);
    EXPECT_EQ(capture_log().discards, 0);

    // One sample earlier the skip lands inside the song, which plays on to its end.
    SetUp();
    reads_.clear();
    serve_once([] { return play_position == 15999; }, CC_FORWARD, 3 * RATE);
    EXPECT_EQ(play(song_of(40000, {ev(15999, EV_VOLUME, 0, 1)})), CC_END_OF_SONG);
    EXPECT_EQ(reads_.back().position, 40000);
    // 8192 frames were written before the skip; the partial block was dropped.
    EXPECT_EQ(capture_log().frames(), 8192 + (40000 - 39999) + RATE / 4);
}

TEST_F(Playback, RewindWithinTheFirstThreeSecondsRestartsAtZero)
{
    serve_once([] { return play_position == 16000; }, CC_REWIND, 3 * RATE);
    EXPECT_EQ(play(song_of(40000, {ev(16000, EV_VOLUME, 0, 1)})), CC_END_OF_SONG);
    ASSERT_GE(reads_.size(), 3u);
    EXPECT_EQ(reads_[2].position, 16000);   // the poll that rewound
    EXPECT_EQ(reads_[3].position, 0);       // the poll's next read, after the seek
    EXPECT_EQ(capture_log().discards, 0);
    // 8192 frames were written before the rewind; the partial block was dropped.
    EXPECT_EQ(capture_log().frames(), 8192 + 40000 + RATE / 4);
}

TEST_F(Playback, BackRestartsFromTwoSecondsOnAndGoesBackBefore)
{
    const struct {
        int32_t at;
        int result;
    } cases[] = {{2 * RATE, CC_RESTART}, {2 * RATE - 1, CC_PREVIOUS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        SetUp();
        const int32_t at = c.at;
        serve_once([at] { return play_position == at; }, CC_BACK);
        EXPECT_EQ(play(song_of(40000, {ev(at, EV_VOLUME, 0, 1)})), c.result);
        EXPECT_EQ(capture_log().discards, 1);
    }
}

TEST_F(Playback, VolumeClampsAtZeroAndEightHundred)
{
    const struct {
        int32_t start, change, expected;
    } cases[] = {{70, 1000, 800}, {70, -1000, 0}, {70, 30, 100}, {800, 1, 800}, {0, -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        SetUp();
        output_level_percent = c.start;
        recorder().commands = {{CC_VOLUME, c.change}};
        EXPECT_EQ(play(song_of(100)), CC_END_OF_SONG);
        EXPECT_EQ(output_level_percent, c.expected);
        EXPECT_DOUBLE_EQ(output_gain, c.expected * 0.01);
    }
}

TEST_F(Playback, SeekBeyondTheEndGivesNextAndASeekInsideMovesOn)
{
    recorder().commands = {{CC_SEEK, 40000}};
    EXPECT_EQ(play(song_of(40000)), CC_NEXT);
    EXPECT_EQ(capture_log().discards, 1);

    SetUp();
    serve_once([] { return true; }, CC_SEEK, 30000);
    EXPECT_EQ(play(song_of(40000)), CC_END_OF_SONG);
    EXPECT_EQ(reads_[1].position, 30000 + 8192) << "the next poll follows the first block after the seek";
    EXPECT_EQ(capture_log().discards, 1);
    EXPECT_EQ(capture_log().frames(), 10000 + RATE / 4);
}

TEST_F(Playback, RestartDiscardsAndPlaysFromZero)
{
    serve_once([] { return play_position == 12000; }, CC_RESTART);
    EXPECT_EQ(play(song_of(20000, {ev(12000, EV_VOLUME, 0, 1)})), CC_END_OF_SONG);
    EXPECT_EQ(capture_log().discards, 1);
    EXPECT_EQ(capture_log().frames(), 8192 + 20000 + RATE / 4);
}

TEST_F(Playback, StopDuringTheTailEndsWithStopAndRestartLetsItEnd)
{
    // The song ends at 8000: the tail's first pass crosses the block boundary and polls.
    serve_once([] { return play_position > 8000; }, CC_STOP);
    EXPECT_EQ(play(song_of(8000)), CC_STOP);
    EXPECT_EQ(capture_log().drains, 0);
    EXPECT_EQ(capture_log().discards, 1);

    SetUp();
    serve_once([] { return play_position > 8000; }, CC_RESTART);
    EXPECT_EQ(play(song_of(8000)), CC_END_OF_SONG);
    EXPECT_EQ(capture_log().drains, 1);
}

TEST_F(Playback, ASeekReplaysChannelStateUpToItsTarget)
{
    Channel seen{};
    Channel seen_bend{};
    int32_t seen_index = -1;
    int32_t polls = 0;
    recorder().command_source = [&](int32_t* argument) -> int32_t {
        ++polls;
        if (polls == 6) {   // before the event at 300
            *argument = 4000;
            return CC_SEEK;
        }
        if (polls == 7) {   // the last replayed event was dispatched again without a poll
            seen = channels[0];
            seen_bend = channels[1];
            seen_index = static_cast<int32_t>(current_event - events_.data());
            EXPECT_EQ(play_position, 5000);
        }
        return CC_NONE;
    };
    play(song_of(10000, {ev(100, EV_PROGRAM, 0, 5), ev(200, EV_VOLUME, 0, 30), ev(250, EV_NOTE_ON, 0, 60, 100),
                         ev(260, EV_SUSTAIN, 0, 127), ev(300, EV_PITCH_BEND, 1, 0, 100),
                         ev(5000, EV_PAN, 0, 10)}));
    EXPECT_EQ(seen.program, 5);
    EXPECT_EQ(seen.volume, 30);
    EXPECT_EQ(seen.sustain, 127);
    EXPECT_EQ(seen.panning, -1);
    EXPECT_EQ(seen_bend.pitch_bend, 100 * 128);
    EXPECT_EQ(seen_bend.bend_factor, 0.0);
    EXPECT_EQ(seen_index, 6);
    // The partial block before the seek was dropped: audio restarts at 4000.
    EXPECT_EQ(capture_log().frames(), 10000 - 4000 + RATE / 4);
}

TEST_F(Playback, ReplayStopsOnTheEndMarker)
{
    events_ = song_of(1000, {ev(10, EV_VOLUME, 0, 3)});
    event_list = events_.data();
    song_length = 1000;
    play_position = 0;
    seek(5000);
    EXPECT_EQ(current_event->type, EV_END);
    EXPECT_EQ(play_position, 1000);
    EXPECT_EQ(channels[0].volume, 3);
    seek(0);
    EXPECT_EQ(current_event, event_list);
    EXPECT_EQ(play_position, 0);
    EXPECT_EQ(channels[0].volume, 90);
}

}  // namespace
