#include "cli/play_output.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/shell_engine.h"
#include "cli/underruns.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "platform/audio_device.h"
#include "records/engine.h"
#include "records/engine_state.h"

namespace {

constexpr int32_t BLOCK_FRAMES = 8192;

// Where a queued block starts in the stream of sound the device plays (silence it
// filled in left out) and in the song.
struct QueuedBlock {
    int64_t stream_start;   // bytes
    int32_t song_start;     // output samples
    int32_t frames;         // of the block's sound; the rest of its buffer is silence
};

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

// Bytes of sound played so far, or -1 when the device keeps no log.
int64_t heard_bytes()
{
    if (audio_device != &sdl_audio_device)
        return -1;
    sdl_audio_play_log(play_log.get());
    return play_log->played_bytes - play_log->silence_bytes;
}

QueuedBlock& block_at(size_t i) { return blocks[(first_block + i) % blocks.size()]; }

void drop_first_block()
{
    first_block = (first_block + 1) % blocks.size();
    --block_count;
}

// Brings last_heard up to `heard` and forgets the blocks played through.
void follow_heard(int64_t heard)
{
    while (block_count > 1 && block_at(1).stream_start <= heard)
        drop_first_block();
    if (block_count == 0 || heard < block_at(0).stream_start)
        return;
    const QueuedBlock& b = block_at(0);
    const int64_t frames = std::min<int64_t>((heard - b.stream_start) / frame_bytes, b.frames);
    last_heard = b.song_start + static_cast<int32_t>(frames);
}

int play_open(Engine& engine)
{
    const OutputDriver& device = engine.wave_out_driver;
    frame_bytes = output_channels(device.encoding) * output_sample_bytes(device.encoding);
    blocks.assign(static_cast<size_t>(std::max(device.buffer_count, 1)) + 2, QueuedBlock{});
    first_block = block_count = 0;
    last_heard = last_written_end = 0;
    song_gaps.clear();
    last_underruns = {0, 0};

    saving = false;
    if (!save_file.empty()) {
        engine.wav_file_driver.encoding = device.encoding;
        engine.wav_file_driver.rate = device.rate;
        engine.wav_file_driver.file_name = save_file.data();
        if (engine.wav_file_driver.open(engine) != 0)
            return -1;
        block_samples = BLOCK_FRAMES * output_channels(device.encoding);
        block_copy.assign(static_cast<size_t>(block_samples), 0);
        saving = true;
    }
    if (engine.wave_out_driver.open(engine) != 0) {
        if (saving) {
            engine.wav_file_driver.close(engine);
            ::unlink(save_file.c_str());
            saving = false;
        }
        return -1;
    }
    // A device that stayed open since the last song goes on counting from there.
    stream_end = std::max<int64_t>(heard_bytes(), 0);
    song_stream_start = stream_end;
    return 0;
}

void play_close(Engine& engine)
{
    engine.wave_out_driver.close(engine);   // returns once the last block has been played
    follow_heard(heard_bytes());
    if (audio_device == &sdl_audio_device)
        last_underruns = count_underruns(*play_log, song_stream_start, stream_end, song_gaps);
    if (saving)
        engine.wav_file_driver.close(engine);
    saving = false;
}

int play_write(Engine& engine, int32_t* samples, int32_t frames)
{
    const int64_t heard = heard_bytes();
    if (heard >= 0)
        follow_heard(heard);
    if (block_count == blocks.size())
        drop_first_block();   // played out long ago, its log entry merely late
    block_at(block_count++) = {stream_end, engine.play_position - frames, frames};
    stream_end += static_cast<int64_t>(BLOCK_FRAMES) * frame_bytes;
    last_written_end = engine.play_position;
    if (saving) {
        // The device converts the whole block whatever `frames` says: copy it whole.
        std::memcpy(block_copy.data(), samples, static_cast<size_t>(block_samples) * sizeof(int32_t));
        engine.wav_file_driver.write(engine, block_copy.data(), frames);
    }
    return engine.wave_out_driver.write(engine, samples, frames);
}

void play_drain(Engine& engine) { engine.wave_out_driver.drain(engine); }

void play_discard(Engine& engine)
{
    engine.wave_out_driver.discard(engine);
    // What the reset dropped is never played: the next block follows what was.
    const int64_t heard = heard_bytes();
    if (heard >= 0) {
        follow_heard(heard);
        stream_end = heard;
        song_gaps.push_back(stream_end);
    }
    first_block = block_count = 0;
}

}  // namespace

void use_play_output()
{
    Engine& engine = shell_engine();
    play_driver = engine.wave_out_driver;
    play_driver.open = play_open;
    play_driver.close = play_close;
    play_driver.write = play_write;
    play_driver.drain = play_drain;
    play_driver.discard = play_discard;
    set_current_output(engine, &play_driver);
}

void set_play_save_file(const std::string& path) { save_file = path; }

int32_t heard_position()
{
    const int64_t heard = heard_bytes();
    if (heard < 0)
        return last_written_end;
    follow_heard(heard);
    return last_heard;
}

void note_play_gap() { song_gaps.push_back(stream_end); }

UnderrunTally song_underruns() { return last_underruns; }

int32_t play_frame_bytes() { return frame_bytes; }
