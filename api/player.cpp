#include "orvastel/player.h"

#include <unistd.h>

#include "api/renderer_internals.h"
#include "output/drivers.h"
#include "output/partial_file.h"
#include "output/play_output.h"
#include "output/wav_driver.h"
#include "platform/audio_device.h"
#include "records/control_interface.h"
#include "records/engine.h"

namespace orvastel {

// The Player's side of the engine's commands: the front end's callbacks behind the
// Renderer that owns the engine.
struct Player::State final : PlayControl {
    std::unique_ptr<Renderer> renderer;
    PlayCallbacks callbacks{};
    bool song_read = false;   // the engine has the song's length: seeks and volume apply

    Engine& engine() { return RendererInternals::engine(*renderer); }

    PlayCommand ask(int32_t& value)
    {
        value = 0;
        return callbacks.command != nullptr ? callbacks.command(callbacks.context, &value) : PLAY_ON;
    }

    int read_command(int32_t* argument) override
    {
        Engine& e = engine();
        int32_t value = 0;
        PlayCommand command = ask(value);
        // The hold keeps the engine here; what is queued plays out meanwhile.
        if (command == PLAY_HOLD)
            note_play_gap(e);
        while (command == PLAY_HOLD && e.stop_request.load() == 0)
            command = ask(value);
        // A lost device ends the song as a stop does; the driver has said why.
        if (e.stop_request.load() != 0 || wave_out_lost(e) != 0)
            return CC_STOP;
        // Before the song is read a seek or a level change would start it over and be lost.
        if (!song_read && command != PLAY_STOP && command != PLAY_NEXT && command != PLAY_PREVIOUS)
            return CC_NONE;
        switch (command) {
        case PLAY_STOP: return CC_STOP;
        case PLAY_NEXT: return CC_NEXT;
        case PLAY_PREVIOUS: return CC_PREVIOUS;
        case PLAY_FORWARD:
        case PLAY_REWIND:
            if (value <= 0)
                return CC_NONE;
            note_play_gap(e);   // the engine replays the song's events up to the new time first
            *argument = value;
            return command == PLAY_FORWARD ? CC_FORWARD : CC_REWIND;
        case PLAY_VOLUME:
            *argument = value;
            return CC_VOLUME;
        default: return CC_NONE;
        }
    }

    bool waiting() override
    {
        return engine().stop_request.load() != 0 ||
               (callbacks.waiting != nullptr && callbacks.waiting(callbacks.context));
    }

    void closing() override
    {
        if (callbacks.closing != nullptr)
            callbacks.closing(callbacks.context);
    }

    void total_time(int32_t samples) override
    {
        song_read = true;
        if (callbacks.total_time != nullptr)
            callbacks.total_time(callbacks.context, samples);
    }
};

namespace {

// The wave-out driver's wait check has no context: the Player playing on this thread.
int32_t play_wait_check()
{
    PlayControl* control = RendererInternals::play_control_on_this_thread();
    return control != nullptr && control->waiting() ? 1 : 0;
}

PlayEnd end_of(int command)
{
    switch (command) {
    case CC_ERROR: return PLAY_END_FAILED;
    case CC_END_OF_SONG: return PLAY_END_FINISHED;
    case CC_NEXT: return PLAY_END_NEXT;
    case CC_PREVIOUS: return PLAY_END_PREVIOUS;
    default: return PLAY_END_STOPPED;
    }
}

// One song through the open device, as orvastel-render's player has always played it.
PlayEnd play(Player::State& s, const std::string* path, std::span<const uint8_t> bytes, const std::string& save_path,
             PlayReport& report)
{
    report = PlayReport{};
    Engine& engine = s.engine();
    const RendererInternals::Lines lines(*s.renderer);
    RendererInternals::set_play_control(*s.renderer, &s);
    s.song_read = false;
    // The device hands buffers back only while this is set: from before the first
    // write until it is closed for good.
    engine.playing = 1;
    set_play_save_file(engine, save_path);
    const OutputDriver& driver = *engine.current_output;
    if (driver.open(engine) != 0) {
        if (const char* reason = audio_device->last_error(); reason != nullptr && *reason != '\0')
            engine.control_interface->message("%s", reason);
        RendererInternals::set_play_control(*s.renderer, nullptr);
        report.device_failed = true;
        report.render.rate = driver.rate;
        report.render.channels = output_channels(driver.encoding);
        report.render.bits = 8 * output_sample_bytes(driver.encoding);
        report.render.status = STATUS_OUTPUT_FAILED;
        report.render.reason = "the audio device could not be opened";
        return PLAY_END_FAILED;
    }
    if (s.callbacks.opened != nullptr)
        s.callbacks.opened(s.callbacks.context);
    const int command = RendererInternals::render_current(*s.renderer, path, bytes, report.render);
    engine.current_output->close(engine);
    report.end = end_of(command);

    const UnderrunTally tally = song_underruns(engine);
    report.underruns = tally.count;
    report.underrun_bytes = tally.bytes;
    const double bytes_per_second = static_cast<double>(engine.current_output->rate) * play_frame_bytes(engine);
    report.underrun_seconds = bytes_per_second > 0 ? static_cast<double>(tally.bytes) / bytes_per_second : 0.0;

    if (!save_path.empty()) {
        if (command == CC_ERROR) {
            ::unlink(save_path.c_str());   // not a MIDI file: nothing to keep
        } else if (engine.wav.wav_failure == WAV_WRITE_FAILED) {
            ::unlink(save_path.c_str());   // told by the WAV driver; gives the space back
            report.save = SAVE_FAILED;
        } else {
            report.save = engine.wav.wav_failure == WAV_TOO_LONG ? SAVE_TOO_LONG : SAVE_WRITTEN;
        }
    }
    report.device_lost = wave_out_lost(engine) != 0;
    RendererInternals::set_play_control(*s.renderer, nullptr);
    return static_cast<PlayEnd>(report.end);
}

}  // namespace

std::string partial_name(const std::string& output) { return ::partial_name(output); }

PartialClaim claim_partial(const std::string& partial, int& fd, int& error)
{
    switch (::claim_partial(partial, fd, error)) {
    case ::PARTIAL_CLAIMED: return PARTIAL_CLAIMED;
    case ::PARTIAL_BUSY: return PARTIAL_BUSY;
    default: return PARTIAL_FAILED;
    }
}

Player::Player(std::unique_ptr<State> state) : state_(std::move(state)) {}

Player::~Player() { close_device(); }

std::unique_ptr<Player> Player::create(const Settings& settings, int32_t buffers, std::string& error)
{
    auto renderer = Renderer::create(settings, error);
    if (renderer == nullptr)
        return nullptr;
    if (buffers < 1 || buffers > PLAYER_BUFFERS_MAX) {
        error = "Buffers: 1.." + std::to_string(PLAYER_BUFFERS_MAX);
        return nullptr;
    }
    if (settings.midi_time) {
        error = "midi_time: play starts at the first note";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->renderer = std::move(renderer);
    Engine& engine = state->engine();
    // The device takes the settings' format; the play driver in front of it is current
    // before anything is prepared for that format.
    OutputDriver& device = engine.wave_out_driver;
    device.encoding = (settings.stereo ? 0 : ENCODING_MONO) | (settings.sixteen_bit ? ENCODING_16BIT : 0);
    device.rate = settings.play_rate;
    device.envelope_rate = settings.envelope_rate;
    device.polyphony = settings.polyphony;
    device.buffer_count = buffers;
    use_play_output(engine);
    set_wave_out_wait_check(engine, play_wait_check);
    return std::unique_ptr<Player>(new Player(std::move(state)));
}

void Player::add_patch_path(const std::string& directory) { state_->renderer->add_patch_path(directory); }

bool Player::load_patch_config(const std::string& file, std::string& error)
{
    return state_->renderer->load_patch_config(file, error);
}

void Player::set_message_sink(MessageSink sink, void* context) { state_->renderer->set_message_sink(sink, context); }

void Player::set_callbacks(const PlayCallbacks& callbacks) { state_->callbacks = callbacks; }

bool Player::check_file(const std::string& path, RenderReport& report)
{
    const RendererInternals::Lines lines(*state_->renderer);
    return !RendererInternals::refuses(*state_->renderer, path, report);
}

PlayEnd Player::play_file(const std::string& path, const std::string& save_path, PlayReport& report)
{
    return play(*state_, &path, {}, save_path, report);
}

PlayEnd Player::play_bytes(std::span<const uint8_t> song, const std::string& save_path, PlayReport& report)
{
    return play(*state_, nullptr, song, save_path, report);
}

int32_t Player::heard_position() { return ::heard_position(state_->engine()); }

int32_t Player::volume() const { return state_->engine().output_level_percent.load(); }

int32_t Player::rate() const { return state_->engine().current_output->rate; }

void Player::note_gap() { note_play_gap(state_->engine()); }

void Player::close_device()
{
    Engine& engine = state_->engine();
    const RendererInternals::Lines lines(*state_->renderer);
    wave_out_shutdown(engine);
    engine.playing = 0;
}

void Player::request_stop() { state_->renderer->request_stop(); }

}  // namespace orvastel
