#include "output/play_output.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "output/drivers.h"
#include "output/underruns.h"
#include "output/wav_driver.h"
#include "platform/audio_device.h"
#include "records/engine.h"
#include "records/engine_state.h"

// Where a queued block starts in the stream of sound the device plays (silence it
// filled in left out) and in the song.
struct QueuedBlock {
    int64_t stream_start;   // bytes
    int32_t song_start;     // output samples
    int32_t frames;         // of the block's sound; the rest of its buffer is silence
};

struct PlayOutput {
    // The blocks the device may still be playing, oldest first; sized at open for every
    // buffer in flight and one being played out.
    std::vector<QueuedBlock> blocks;
    size_t first_block = 0;
    size_t block_count = 0;
    int64_t stream_end = 0;         // where the next queued block starts
    int32_t frame_bytes = 4;
    int32_t last_heard = 0;
    int32_t last_written_end = 0;   // for a device without a play log

    // The song's span in the stream, and where it left the device without sound on
    // purpose (a pause, a discard): silence there is no underrun.
    int64_t song_stream_start = 0;
    std::vector<int64_t> song_gaps;
    UnderrunTally last_underruns{0, 0};

    std::string save_file;
    bool saving = false;            // a WAV file is open beside the device
    std::vector<int32_t> block_copy;   // the WAV driver's own copy: both drivers convert in place
    int32_t block_samples = 0;

    const std::unique_ptr<AudioPlayLog> play_log = std::make_unique<AudioPlayLog>();

    OutputDriver play_driver{};
};

namespace {

PlayOutput& state(Engine& engine)
{
    if (engine.play_output == nullptr)
        engine.play_output = new PlayOutput();
    return *engine.play_output;
}

// Bytes of sound played so far, or -1 when the device keeps no log.
int64_t heard_bytes(PlayOutput& p)
{
    if (audio_device != &sdl_audio_device)
        return -1;
    sdl_audio_play_log(p.play_log.get());
    return p.play_log->played_bytes - p.play_log->silence_bytes;
}

QueuedBlock& block_at(PlayOutput& p, size_t i) { return p.blocks[(p.first_block + i) % p.blocks.size()]; }

void drop_first_block(PlayOutput& p)
{
    p.first_block = (p.first_block + 1) % p.blocks.size();
    --p.block_count;
}

// Brings last_heard up to `heard` and forgets the blocks played through.
void follow_heard(PlayOutput& p, int64_t heard)
{
    while (p.block_count > 1 && block_at(p, 1).stream_start <= heard)
        drop_first_block(p);
    if (p.block_count == 0 || heard < block_at(p, 0).stream_start)
        return;
    const QueuedBlock& b = block_at(p, 0);
    const int64_t frames = std::min<int64_t>((heard - b.stream_start) / p.frame_bytes, b.frames);
    p.last_heard = b.song_start + static_cast<int32_t>(frames);
}

int play_open(Engine& engine)
{
    PlayOutput& p = state(engine);
    const OutputDriver& device = engine.wave_out_driver;
    p.frame_bytes = output_channels(device.encoding) * output_sample_bytes(device.encoding);
    p.blocks.assign(static_cast<size_t>(std::max(device.buffer_count, 1)) + 2, QueuedBlock{});
    p.first_block = p.block_count = 0;
    p.last_heard = p.last_written_end = 0;
    p.song_gaps.clear();
    p.last_underruns = {0, 0};

    p.saving = false;
    if (!p.save_file.empty()) {
        engine.wav_file_driver.encoding = device.encoding;
        engine.wav_file_driver.rate = device.rate;
        engine.wav_file_driver.file_name = p.save_file.data();
        if (engine.wav_file_driver.open(engine) != 0)
            return -1;
        p.block_samples = BLOCK_FRAMES * output_channels(device.encoding);
        p.block_copy.assign(static_cast<size_t>(p.block_samples), 0);
        p.saving = true;
    }
    if (engine.wave_out_driver.open(engine) != 0) {
        if (p.saving) {
            engine.wav_file_driver.close(engine);
            ::unlink(p.save_file.c_str());
            p.saving = false;
        }
        return -1;
    }
    // A device that stayed open since the last song goes on counting from there.
    p.stream_end = std::max<int64_t>(heard_bytes(p), 0);
    p.song_stream_start = p.stream_end;
    return 0;
}

void play_close(Engine& engine)
{
    PlayOutput& p = state(engine);
    engine.wave_out_driver.close(engine);   // returns once the last block has been played
    follow_heard(p, heard_bytes(p));
    if (audio_device == &sdl_audio_device)
        p.last_underruns = count_underruns(*p.play_log, p.song_stream_start, p.stream_end, p.song_gaps);
    if (p.saving)
        engine.wav_file_driver.close(engine);
    p.saving = false;
}

int play_write(Engine& engine, int32_t* samples, int32_t frames)
{
    PlayOutput& p = state(engine);
    const int64_t heard = heard_bytes(p);
    if (heard >= 0)
        follow_heard(p, heard);
    if (p.block_count == p.blocks.size())
        drop_first_block(p);   // played out long ago, its log entry merely late
    block_at(p, p.block_count++) = {p.stream_end, engine.play_position - frames, frames};
    p.stream_end += static_cast<int64_t>(BLOCK_FRAMES) * p.frame_bytes;
    p.last_written_end = engine.play_position;
    if (p.saving) {
        // The device converts the whole block whatever `frames` says: copy it whole.
        std::memcpy(p.block_copy.data(), samples, static_cast<size_t>(p.block_samples) * sizeof(int32_t));
        engine.wav_file_driver.write(engine, p.block_copy.data(), frames);
    }
    return engine.wave_out_driver.write(engine, samples, frames);
}

void play_drain(Engine& engine) { engine.wave_out_driver.drain(engine); }

void play_discard(Engine& engine)
{
    PlayOutput& p = state(engine);
    engine.wave_out_driver.discard(engine);
    // What the reset dropped is never played: the next block follows what was.
    const int64_t heard = heard_bytes(p);
    if (heard >= 0) {
        follow_heard(p, heard);
        p.stream_end = heard;
        p.song_gaps.push_back(p.stream_end);
    }
    p.first_block = p.block_count = 0;
}

}  // namespace

void use_play_output(Engine& engine)
{
    PlayOutput& p = state(engine);
    p.play_driver = engine.wave_out_driver;
    p.play_driver.open = play_open;
    p.play_driver.close = play_close;
    p.play_driver.write = play_write;
    p.play_driver.drain = play_drain;
    p.play_driver.discard = play_discard;
    set_current_output(engine, &p.play_driver);
}

void set_play_save_file(Engine& engine, const std::string& path) { state(engine).save_file = path; }

int32_t heard_position(Engine& engine)
{
    PlayOutput& p = state(engine);
    const int64_t heard = heard_bytes(p);
    if (heard < 0)
        return p.last_written_end;
    follow_heard(p, heard);
    return p.last_heard;
}

void note_play_gap(Engine& engine)
{
    PlayOutput& p = state(engine);
    p.song_gaps.push_back(p.stream_end);
}

UnderrunTally song_underruns(const Engine& engine)
{
    return engine.play_output != nullptr ? engine.play_output->last_underruns : UnderrunTally{0, 0};
}

int32_t play_frame_bytes(const Engine& engine)
{
    return engine.play_output != nullptr ? engine.play_output->frame_bytes : 4;
}

void release_play_output(Engine& engine)
{
    delete engine.play_output;
    engine.play_output = nullptr;
}
