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

std::array<int32_t, 2 * BLOCK_FRAMES> mix_buffer;
int32_t mix_fill = 0;            // frames computed into the buffer
int32_t mix_write_pointer = 0;   // index of the next frame's first value

int32_t values_per_frame() { return (engine.current_output->encoding & ENCODING_MONO) ? 1 : 2; }

void empty_mix_buffer()
{
    mix_fill = 0;
    mix_write_pointer = 0;
    mix_buffer.fill(0);
}

// After a block has gone out: only its own values were added to (or converted in
// place by the driver), the rest are still 0.
void clear_written_block(int32_t frames)
{
    std::fill_n(mix_buffer.begin(), frames * values_per_frame(), 0);
    mix_fill = 0;
    mix_write_pointer = 0;
}

// What a controller event does to its channel alone; shared by the dispatch and the
// replay after a seek. Returns false for events that are not channel state.
bool apply_channel_state(const MidiEvent& e)
{
    Channel& c = engine.channels[e.channel & 15];
    switch (e.type) {
    case EV_BANK: c.bank = e.data1; return true;
    case EV_PROGRAM:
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
        c.bend_factor = 0.0;
        return true;
    case EV_PITCH_BEND:
        c.pitch_bend = e.data2 * 128 + e.data1;
        c.bend_factor = 0.0;
        return true;
    case EV_RESET_CONTROLLERS: reset_channel_controllers(e.channel & 15); return true;
    default: return false;
    }
}

void dispatch(const MidiEvent& e)
{
    const int32_t channel = e.channel & 15;
    switch (e.type) {
    case EV_NOTE_ON: note_on(e); return;
    case EV_NOTE_OFF: note_off(e); return;
    case EV_KEY_PRESSURE: key_pressure(e); return;
    case EV_ALL_SOUNDS_OFF: all_sounds_off(channel); return;
    case EV_ALL_NOTES_OFF: all_notes_off(channel); return;
    default: break;
    }
    if (!apply_channel_state(e))
        return;
    switch (e.type) {
    case EV_VOLUME:
    case EV_EXPRESSION: update_channel_volumes(channel); return;
    case EV_PAN: update_channel_panning(channel); return;
    case EV_SUSTAIN:
        if (e.data1 == 0)
            release_sustained(channel);
        return;
    case EV_PITCH_BEND: update_channel_pitch(channel); return;
    default: return;
    }
}

// Lets sounding notes ring out for at most 20 quarter-second passes, then flushes.
int end_of_song()
{
    engine.active_voices = 1;
    for (int32_t pass = 0; pass < 20; ++pass) {
        if (engine.active_voices == 0)
            continue;
        const int r = compute_samples(engine.current_output->rate >> 2);
        if (r != CC_NONE && r != CC_SEEK)
            return r;
    }
    compute_samples(0);
    return CC_END_OF_SONG;
}

}  // namespace

int play_events(MidiEvent* list, int32_t length)
{
    engine.song_length = length;
    engine.event_list = list;
    seek(0);
    engine.output_gain = engine.output_level_percent * 0.01;
    reverb_init();
    empty_mix_buffer();

    for (;;) {
        while (engine.current_event->time <= engine.play_position) {
            const int r = poll_commands();
            if (r != CC_NONE && r != CC_SEEK)
                return r;
            if (engine.current_event->type == EV_END)
                return end_of_song();
            dispatch(*engine.current_event);
            ++engine.current_event;
        }
        const int r = compute_samples(engine.current_event->time - engine.play_position);
        if (r != CC_NONE && r != CC_SEEK)
            return r;
        engine.play_position = engine.current_event->time;
    }
}

int compute_samples(int32_t count)
{
    if (count == 0) {
        const int32_t frames = mix_fill;
        if (frames > 0)
            write_block(mix_buffer.data(), frames);
        engine.current_output->drain();
        clear_written_block(frames);
        return CC_NONE;
    }
    while (mix_fill + count >= BLOCK_FRAMES) {
        const int32_t old_fill = mix_fill;
        mix_frames(BLOCK_FRAMES - old_fill);
        write_block(mix_buffer.data(), BLOCK_FRAMES);
        clear_written_block(BLOCK_FRAMES);
        engine.control_interface->show_current_time(engine.play_position);
        if (const int r = poll_commands(); r != CC_NONE)
            return r;
        count -= BLOCK_FRAMES - old_fill;
    }
    if (count > 0) {
        mix_frames(count);
        mix_fill += count;
        mix_write_pointer += count * values_per_frame();
    }
    return CC_NONE;
}

void mix_frames(int32_t count)
{
    int32_t* at = mix_buffer.data() + mix_write_pointer;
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

int poll_commands()
{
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
            engine.current_output->discard();
            return c;
        case CC_BACK:
            engine.current_output->discard();
            return 2 * engine.current_output->rate > engine.play_position ? CC_PREVIOUS : CC_RESTART;
        case CC_FORWARD:
            // 64-bit: a position near the end plus a skip must not wrap past the test.
            if (static_cast<int64_t>(engine.play_position) + argument >= engine.song_length)
                return CC_NEXT;
            seek(engine.play_position + argument);
            moved = true;
            break;
        case CC_REWIND:
            seek(argument < engine.play_position ? engine.play_position - argument : 0);
            moved = true;
            break;
        case CC_SEEK:
            engine.current_output->discard();
            if (argument >= engine.song_length)
                return CC_NEXT;
            seek(argument);
            return CC_SEEK;
        case CC_RESTART:
            seek(0);
            engine.current_output->discard();
            moved = true;
            break;
        case CC_VOLUME:
            engine.output_level_percent = static_cast<int32_t>(
                std::clamp<int64_t>(static_cast<int64_t>(engine.output_level_percent) + argument, 0, 800));
            engine.output_gain = engine.output_level_percent * 0.01;
            for (int32_t i = 0; i < engine.voice_count; ++i) {
                if (engine.voices[i].status != VOICE_FREE) {
                    update_volumes(engine.voices[i]);
                    compute_amplitude(engine.voices[i]);
                }
            }
            break;
        default: break;
        }
    }
}

void seek(int32_t target)
{
    if (engine.play_position > target)
        engine.play_position = 0;
    reset_all_channels(engine);
    clear_voices();
    empty_mix_buffer();
    engine.current_event = engine.event_list;
    if (target != 0)
        replay_to(target);
}

void replay_to(int32_t target)
{
    while (engine.current_event->time < target) {
        if (engine.current_event->type == EV_END) {
            engine.play_position = engine.current_event->time;
            return;
        }
        apply_channel_state(*engine.current_event);
        ++engine.current_event;
    }
    if (engine.current_event != engine.event_list)
        --engine.current_event;
    engine.play_position = target;
}
