// The renderer for programs outside it: an engine made from settings, a patch set,
// and songs rendered in blocks into the caller's sink.
//
// Threads: a Renderer is used by one thread at a time, the one that renders with it;
// only request_stop may be called from any other thread. Any number of Renderers may
// render at once, each on its own thread: they share nothing that they write, and each
// gives the bytes it would give alone.
//
// Sharing: Renderers made with the same SharedPatches read each patch file once. What
// they share is only the prepared sample data, which depend on nothing but the file and
// the play rate (kept apart per rate, per fixed key, and per version of the file on
// disk) and are never written after they are made. The rest of every load (envelopes,
// vibrato and tremolo with their random draws, volume, panning) is made by each
// Renderer for each song, so a shared load gives exactly the bytes of a lone one.
// The bank tables, the patch configuration, the voices and the settings are each
// Renderer's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvastel {

// The settings under the INI file's names (the output driver's section and the main
// one) and with its ranges; create refuses a value outside them.
struct Settings {
    int32_t play_rate = 44100;      // PlayRate, Hz: 4000..192000
    bool stereo = true;             // Stereo
    bool sixteen_bit = true;        // 16Bit: signed 16-bit, else unsigned 8-bit samples
    int32_t envelope_rate = 1225;   // EnvelopeRate, updates per second: 1..PlayRate
    int32_t polyphony = 32;         // Polyphony, voices: 1..128
    int32_t volume = 70;            // Volume, output level in percent: 0..800
    bool effects = false;           // Effects: the reverb
    int32_t reverb_time = 50;       // ReverbTime: 0..250
    int32_t reverb_vol = 40;        // ReverbVol, percent: 0..100
    bool fast_attack = false;       // FastAttack
    bool sustain = false;           // Sustain
    bool normalize = false;         // Normalize
    uint32_t seed = 0;              // the random state at the start of every song
};

// Receives each block of a render: interleaved samples in the settings' format (16-bit
// little-endian or 8-bit unsigned). Returning false stops the render.
using BlockSink = bool (*)(void* context, const unsigned char* bytes, size_t count);

enum RenderResult : int32_t {
    RENDER_FAILED = -1,    // the song could not be read; the error says why
    RENDER_FINISHED = 0,   // played to its end
    RENDER_STOPPED = 1,    // request_stop, or the sink, ended it
};

// Prepared patch data for any number of Renderers on any threads; it lives while a
// Renderer made with it does. A Renderer made without one keeps its own. It holds at most
// about `byte_limit` bytes. A patch file changed less than `settle_ms` ago is read afresh
// and not kept: file times advance in ticks (two seconds on FAT), and only a change older
// than a tick tells the file apart from its next version.
struct SharedPatches;
std::shared_ptr<SharedPatches> make_shared_patches(int64_t byte_limit = int64_t{1} << 30, int32_t settle_ms = 2000);

class Renderer {
public:
    // Null, with `error` naming the setting and its range, when a setting is out of range.
    static std::unique_ptr<Renderer> create(const Settings& settings, std::string& error,
                                            std::shared_ptr<SharedPatches> patches = nullptr);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // A directory of patches, searched before the ones added earlier.
    void add_patch_path(const std::string& directory);
    // Reads a patch configuration file, looked up as given, then in each patch directory.
    // False, with `error`, when it cannot be read or has a bad line.
    bool load_patch_config(const std::string& file, std::string& error);

    RenderResult render_file(const std::string& path, BlockSink sink, void* context, std::string& error);
    RenderResult render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, std::string& error);

    // Any thread: the render in progress (or, when none is, the next one) ends at its next
    // command poll, with RENDER_STOPPED.
    void request_stop();

    struct State;

private:
    explicit Renderer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvastel
