/*
 * Plays a list of timed events by alternating two steps: dispatching the events that are due, then
 * mixing audio up to the time of the next one. Mixed frames gather in a buffer that goes out in
 * whole blocks, and commands are polled before an event is dispatched and after a full block is
 * written. Most command codes travel back up the calls and end the song; a seek has already moved
 * the position and event pointer by then, so the loop carries on from there. Position, event
 * pointer and buffer fill all live in the engine, shared by these functions.
 */
#include "engine/playback.h"

#include <algorithm>
#include <array>

#include "engine/controllers.h"
#include "engine/reverb.h"
#include "engine/voices.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/output_driver.h"
#include "records/voice.h"
#include "synth/mixer.h"

namespace {

int32_t values_per_frame(const Engine& engine) { return (engine.current_output->encoding & ENCODING_MONO) ? 1 : 2; }

void empty_mix_buffer(Engine& engine)
{
    // mix_fill counts frames and mix_write_pointer counts values, so 100 waiting stereo frames put
    // the pointer at 200.
    engine.mix_fill = 0;
    engine.mix_write_pointer = 0;
    engine.mix_buffer.fill(0);
}

// After a block has gone out: only its own values were added to (or converted in
// place by the driver), the rest are still 0.
void clear_written_block(Engine& engine, int32_t frames)
{
    std::fill_n(engine.mix_buffer.begin(), frames * values_per_frame(engine), 0);
    engine.mix_fill = 0;
    engine.mix_write_pointer = 0;
}

// What a controller event does to its channel alone; shared by the dispatch and the
// replay after a seek. Returns false for events that are not channel state.
bool apply_channel_state(Engine& engine, const MidiEvent& e)
{
    Channel& c = engine.channels[e.channel & 15];
    switch (e.type) {
    case EV_BANK: c.bank = e.data1; return true;
    case EV_PROGRAM:
        // On the drum channel a program change picks the drum set, which choose_instrument looks
        // up through bank.
        if (e.channel == engine.drum_channel)
            c.bank = e.data1;
        else
            c.program = e.data1;
        return true;
    case EV_VOLUME: c.volume = e.data1; return true;
    case EV_EXPRESSION: c.expression = e.data1; return true;
    case EV_PAN: c.panning = e.data1; return true;
    case EV_SUSTAIN: c.sustain = e.data1; return true;
    case EV_BEND_RANGE:
        c.bend_range = e.data1;
        // Drops the cached ratio, which was computed for the old range.
        c.bend_factor = 0.0;
        return true;
    case EV_PITCH_BEND:
        // data2 holds the upper seven bits: 64 and 0 give 8192, no bend.
        c.pitch_bend = e.data2 * 128 + e.data1;
        c.bend_factor = 0.0;
        return true;
    case EV_RESET_CONTROLLERS: reset_channel_controllers(engine, e.channel & 15); return true;
    default: return false;
    }
}

void dispatch(Engine& engine, const MidiEvent& e)
{
    const int32_t channel = e.channel & 15;
    switch (e.type) {
    case EV_NOTE_ON: note_on(engine, e); return;
    case EV_NOTE_OFF: note_off(engine, e); return;
    case EV_KEY_PRESSURE: key_pressure(engine, e); return;
    case EV_ALL_SOUNDS_OFF: all_sounds_off(engine, channel); return;
    case EV_ALL_NOTES_OFF: all_notes_off(engine, channel); return;
    default: break;
    }
    // The channel is changed first because the updates below read the new value from it.
    if (!apply_channel_state(engine, e))
        return;
    switch (e.type) {
    case EV_VOLUME:
    case EV_EXPRESSION: update_channel_volumes(engine, channel); return;
    case EV_PAN: update_channel_panning(engine, channel); return;
    case EV_SUSTAIN:
        // Any other pedal value counts as down; notes are let go only at 0.
        if (e.data1 == 0)
            release_sustained(engine, channel);
        return;
    case EV_PITCH_BEND: update_channel_pitch(engine, channel); return;
    default: return;
    }
}

// Lets sounding notes ring out for at most 20 quarter-second passes, then flushes.
int end_of_song(Engine& engine)
{
    // Lets the first pass run whatever the last count was; mix_frames then stores the real number
    // of sounding voices.
    engine.active_voices = 1;
    for (int32_t pass = 0; pass < 20; ++pass) {
        if (engine.active_voices == 0)
            continue;
        // A quarter of a second: 11025 frames at a rate of 44100.
        const int r = compute_samples(engine, engine.current_output->rate >> 2);
        if (r != CC_NONE && r != CC_SEEK)
            return r;
    }
    compute_samples(engine, 0);
    return CC_END_OF_SONG;
}

}  // namespace

int play_events(Engine& engine, MidiEvent* list, int32_t length)
{
    engine.song_length = length;
    engine.event_list = list;
    // Needs event_list, set just above, since it starts again from the head of the list.
    seek(engine, 0);
    engine.output_gain = engine.output_level_percent * 0.01;
    reverb_init(engine);
    empty_mix_buffer(engine);

    for (;;) {
        // Events that share a time are all dispatched before any further audio is mixed.
        while (engine.current_event->time <= engine.play_position) {
            const int r = poll_commands(engine);
            if (r != CC_NONE && r != CC_SEEK)
                return r;
            // Read after the poll, because a seek there may have changed the current event.
            if (engine.current_event->type == EV_END)
                return end_of_song(engine);
            dispatch(engine, *engine.current_event);
            ++engine.current_event;
        }
        // The loop above leaves the next event still ahead, so the count is above 0 and is not
        // taken for a flush.
        const int r = compute_samples(engine, engine.current_event->time - engine.play_position);
        if (r != CC_NONE && r != CC_SEEK)
            return r;
        // Without a seek mix_frames has already arrived here; after one, this sets the position to
        // the time of the event now current.
        engine.play_position = engine.current_event->time;
    }
}

int compute_samples(Engine& engine, int32_t count)
{
    if (count == 0) {
        // Kept for clearing the same number of frames once the partial block is written and the
        // driver drained.
        const int32_t frames = engine.mix_fill;
        if (frames > 0)
            write_block(engine, engine.mix_buffer.data(), frames);
        engine.current_output->drain(engine);
        clear_written_block(engine, frames);
        return CC_NONE;
    }
    // If the block lacks 100 frames and count is 250, 100 are mixed, the block goes out and 150
    // remain.
    while (engine.mix_fill + count >= BLOCK_FRAMES) {
        // Saved because clear_written_block zeroes mix_fill before count is reduced.
        const int32_t old_fill = engine.mix_fill;
        mix_frames(engine, BLOCK_FRAMES - old_fill);
        write_block(engine, engine.mix_buffer.data(), BLOCK_FRAMES);
        clear_written_block(engine, BLOCK_FRAMES);
        engine.control_interface->show_current_time(engine.play_position);
        // Even a seek abandons the rest of count, which led up to an event that may no longer be
        // the next.
        if (const int r = poll_commands(engine); r != CC_NONE)
            return r;
        count -= BLOCK_FRAMES - old_fill;
    }
    if (count > 0) {
        mix_frames(engine, count);
        engine.mix_fill += count;
        engine.mix_write_pointer += count * values_per_frame(engine);
    }
    return CC_NONE;
}

// Adds to what the buffer holds, which is why written blocks must be zeroed. It advances
// play_position, but the caller moves mix_fill and the write pointer.
void mix_frames(Engine& engine, int32_t count)
{
    int32_t* at = engine.mix_buffer.data() + engine.mix_write_pointer;
    int32_t active = 0;
    for (int32_t i = 0; i < engine.voice_count; ++i) {
        if (engine.voices[i].status != VOICE_FREE) {
            ++active;
            add_voice_to_mix(engine, at, engine.voices[i], count);
        }
    }
    engine.active_voices = active;
    engine.play_position += count;
}

int poll_commands(Engine& engine)
{
    if (engine.stop_request.load() != 0) {
        engine.current_output->discard(engine);
        return CC_STOP;
    }
    // Skips and restarts are carried out at once while further waiting commands are read, so
    // several add up and the caller sees a single CC_SEEK.
    bool moved = false;
    for (;;) {
        int32_t argument = 0;
        const int c = engine.control_interface->read_command(&argument);
        switch (c) {
        case CC_NONE: return moved ? CC_SEEK : CC_NONE;
        case CC_STOP:
        case CC_NEXT:
        case CC_PREVIOUS:
        case CC_RELOAD:
            engine.current_output->discard(engine);
            return c;
        case CC_BACK:
            engine.current_output->discard(engine);
            // In the first two seconds (below position 88200 at 44100) this goes to the previous
            // song. Otherwise the returned CC_RESTART ends play_events, whereas a CC_RESTART
            // command is handled below by a seek.
            return 2 * engine.current_output->rate > engine.play_position ? CC_PREVIOUS : CC_RESTART;
        case CC_FORWARD:
            // 64-bit: a position near the end plus a skip must not wrap past the test.
            if (static_cast<int64_t>(engine.play_position) + argument >= engine.song_length)
                return CC_NEXT;
            seek(engine, engine.play_position + argument);
            moved = true;
            break;
        case CC_REWIND:
            // A rewind longer than the time played stops at 0 and never gives a negative target.
            seek(engine, argument < engine.play_position ? engine.play_position - argument : 0);
            moved = true;
            break;
        case CC_SEEK:
            engine.current_output->discard(engine);
            if (argument >= engine.song_length)
                return CC_NEXT;
            seek(engine, argument);
            // Returns at once, so commands still waiting are left for the next poll.
            return CC_SEEK;
        case CC_RESTART:
            seek(engine, 0);
            engine.current_output->discard(engine);
            moved = true;
            break;
        case CC_VOLUME:
            // The sum is formed in 64 bits and held to 0..800 percent: 790 plus 20 gives 800.
            engine.output_level_percent = static_cast<int32_t>(
                std::clamp<int64_t>(static_cast<int64_t>(engine.output_level_percent) + argument, 0, 800));
            engine.output_gain = engine.output_level_percent * 0.01;
            for (int32_t i = 0; i < engine.voice_count; ++i) {
                // The gain applies to the whole output, so released and dying voices are rescaled
                // too.
                if (engine.voices[i].status != VOICE_FREE) {
                    update_volumes(engine, engine.voices[i]);
                    compute_amplitude(engine.voices[i]);
                }
            }
            break;
        default: break;
        }
    }
}

void seek(Engine& engine, int32_t target)
{
    if (engine.play_position > target)
        engine.play_position = 0;
    reset_all_channels(engine);
    clear_voices(engine);
    empty_mix_buffer(engine);
    // Channel state can only be rebuilt forwards, so even a short rewind replays from the first
    // event.
    engine.current_event = engine.event_list;
    if (target != 0)
        replay_to(engine, target);
}

void replay_to(Engine& engine, int32_t target)
{
    // Events exactly at the target are left for normal dispatch.
    while (engine.current_event->time < target) {
        // Stops before the pointer can run off the list; the position becomes the song's end.
        if (engine.current_event->type == EV_END) {
            engine.play_position = engine.current_event->time;
            return;
        }
        // Only channel state is applied; notes passed over here do not start.
        apply_channel_state(engine, *engine.current_event);
        ++engine.current_event;
    }
    // Steps back onto the last event before the target, so the current event is already due when
    // playing resumes.
    if (engine.current_event != engine.event_list)
        --engine.current_event;
    engine.play_position = target;
}
