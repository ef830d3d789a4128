#include "orvastel/orvastel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/render.h"
#include "instruments/patch_cache.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/engine_setup.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"

namespace orvastel {

struct SharedPatches {
    PatchCache cache;
};

std::shared_ptr<SharedPatches> make_shared_patches(int64_t byte_limit, int32_t settle_ms)
{
    return std::shared_ptr<SharedPatches>(new SharedPatches{PatchCache(byte_limit, int64_t{settle_ms} * 1000000)});
}

struct Renderer::State {
    // Declared first so that it outlives the engine's instruments, which hold its data.
    std::shared_ptr<SharedPatches> patches;
    EngineHandle engine;
    uint32_t seed = 0;
    ControlInterface control{};
    OutputDriver sink_driver{};
    BlockSink sink = nullptr;
    void* context = nullptr;
};

namespace {

// The engine's stop request ends a render; the control interface only has to be there.
int quiet_open(int, int) { return 0; }
int quiet_close() { return 0; }
int no_command(int32_t*) { return CC_NONE; }
void quiet_nothing() {}
int quiet_name(const char*) { return 0; }
void quiet_time(int32_t) {}
void quiet_reserved(int) {}
int quiet_message(const char*, ...) { return 0; }

const ControlInterface api_operations = {
    .open = quiet_open, .reserved_word = 0, .close = quiet_close, .read_command = no_command,
    .reserved_op_a = quiet_nothing, .show_file_name = quiet_name, .show_total_time = quiet_time,
    .show_current_time = quiet_time, .reserved_op_b = quiet_reserved, .message = quiet_message, .opened = 0,
};

int sink_open(Engine&) { return 0; }
void sink_nothing(Engine&) {}

// Converts the block in place to the output format and hands it on; a sink that says
// no stops the render at the next command poll.
int sink_write(Engine& engine, int32_t* samples, int32_t frames)
{
    const Renderer::State& s = *static_cast<const Renderer::State*>(engine.owner);
    const int32_t encoding = engine.current_output->encoding;
    const int32_t count = frames * output_channels(encoding);
    convert_for_encoding(samples, count, encoding, nullptr);
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(output_sample_bytes(encoding));
    if (bytes != 0 && !s.sink(s.context, reinterpret_cast<const unsigned char*>(samples), bytes)) {
        engine.stop_request = 1;
        return -1;
    }
    return 0;
}

const char* out_of_range(const Settings& s)
{
    if (s.play_rate < 4000 || s.play_rate > 192000)
        return "PlayRate: 4000..192000";
    if (s.envelope_rate < 1 || s.envelope_rate > s.play_rate)
        return "EnvelopeRate: 1..PlayRate";
    if (s.polyphony < 1 || s.polyphony > 128)
        return "Polyphony: 1..128";
    if (s.volume < 0 || s.volume > 800)
        return "Volume: 0..800";
    if (s.reverb_time < 0 || s.reverb_time > 250)
        return "ReverbTime: 0..250";
    if (s.reverb_vol < 0 || s.reverb_vol > 100)
        return "ReverbVol: 0..100";
    return nullptr;
}

}  // namespace

Renderer::Renderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Renderer::~Renderer() = default;

std::unique_ptr<Renderer> Renderer::create(const Settings& settings, std::string& error,
                                           std::shared_ptr<SharedPatches> patches)
{
    if (const char* range = out_of_range(settings)) {
        error = range;
        return nullptr;
    }
    auto state = std::make_unique<State>();
    // Each Renderer keeps what it loads across its songs, in a cache of its own when
    // none is shared.
    state->patches = patches != nullptr ? std::move(patches) : make_shared_patches();
    state->engine = create_engine(&state->patches->cache);
    state->seed = settings.seed;
    Engine& engine = *state->engine;
    engine.owner = state.get();
    control_interface_init(&state->control, api_operations);
    engine.control_interface = &state->control;
    state->sink_driver = OutputDriver{
        .encoding = (settings.stereo ? 0 : ENCODING_MONO) | (settings.sixteen_bit ? ENCODING_16BIT : 0),
        .rate = settings.play_rate, .envelope_rate = settings.envelope_rate, .polyphony = settings.polyphony,
        .handle = -1, .buffer_count = 1,
        .open = sink_open, .close = sink_nothing, .write = sink_write, .drain = sink_nothing,
        .discard = sink_nothing, .id = "sink", .file_name = nullptr,
    };
    set_current_output(engine, &state->sink_driver);
    engine.output_level_percent = settings.volume;
    engine.effects = settings.effects ? 1 : 0;
    engine.reverb_time = settings.reverb_time;
    engine.reverb_volume = settings.reverb_vol;
    engine.fast_attack = settings.fast_attack ? 1 : 0;
    engine.sustain_setting = settings.sustain ? 1 : 0;
    engine.normalize = settings.normalize ? 1 : 0;
    return std::unique_ptr<Renderer>(new Renderer(std::move(state)));
}

void Renderer::add_patch_path(const std::string& directory) { ::add_patch_path(*state_->engine, directory.c_str()); }

bool Renderer::load_patch_config(const std::string& file, std::string& error)
{
    Engine& engine = *state_->engine;
    const int result = read_patch_config(engine, file.c_str());
    if (result == 0)
        return true;
    const PatchConfigFailure& f = engine.patch_config_failure;
    if (result == -1)
        error = file + ": not found";
    else if (f.line != 0)
        error = file + ":" + std::to_string(f.line) + ": " + patch_config_error_text(f.error);
    else
        error = file + ": " + patch_config_read_error_text(f.system_error);
    return false;
}

namespace {

RenderResult run(Renderer::State& s, BlockSink sink, void* context, std::string& error, const char* shown,
                 int (*step)(Engine&, const void*, const char*), const void* song)
{
    Engine& engine = *s.engine;
    s.sink = sink;
    s.context = context;
    begin_song(engine, s.seed);
    const int result = step(engine, song, shown);
    engine.stop_request = 0;
    if (result == CC_END_OF_SONG)
        return RENDER_FINISHED;
    if (result == CC_ERROR) {
        // The reader names what it refused; a file that never opened leaves the path search's reason.
        std::string reason = midi_failure_text(midi_read_failure(engine));
        if (reason.empty())
            reason = engine.path_list_error != 0 ? std::strerror(engine.path_list_error) : "not found";
        error = std::string(shown) + ": " + reason;
        return RENDER_FAILED;
    }
    return RENDER_STOPPED;
}

int step_file(Engine& engine, const void*, const char* path) { return ::render_file(engine, path); }
int step_bytes(Engine& engine, const void* song, const char* name)
{
    return render_midi_bytes(engine, *static_cast<const std::span<const uint8_t>*>(song), name);
}

}  // namespace

RenderResult Renderer::render_file(const std::string& path, BlockSink sink, void* context, std::string& error)
{
    return run(*state_, sink, context, error, path.c_str(), step_file, nullptr);
}

RenderResult Renderer::render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, std::string& error)
{
    return run(*state_, sink, context, error, "-", step_bytes, &song);
}

void Renderer::request_stop() { state_->engine->stop_request = 1; }

}  // namespace orvastel
