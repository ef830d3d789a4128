// What a Player (api/player.cpp) takes from the Renderer it plays with: the engine made
// from the settings, the Renderer's lines, and its render of one song into whatever
// driver is current, with the commands and the time report of the Player's own.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "orvastel/orvastel.h"

struct Engine;

namespace orvastel {

// The engine's command poll, its device waits and its time report while a Player plays.
class PlayControl {
public:
    virtual int read_command(int32_t* argument) = 0;   // a ControlCommand
    virtual bool waiting() = 0;                          // true ends a wait for the device
    virtual void total_time(int32_t samples) = 0;
    virtual void closing() = 0;                          // the engine gives up: the process ends next

protected:
    ~PlayControl() = default;
};

struct RendererInternals {
    static Engine& engine(Renderer& renderer);

    // While one lives, the lines of the calling thread (the engine's messages, the
    // platform's hooks) go to the Renderer's sink.
    class Lines {
    public:
        explicit Lines(Renderer& renderer);
        ~Lines();
        Lines(const Lines&) = delete;
        Lines& operator=(const Lines&) = delete;

    private:
        Renderer::State* previous_;
    };

    // The control the Renderer's songs use (null: a render's own); with one set, the
    // MIDI reader's own boxes reach the sink too, as the player's lines tell them.
    static void set_play_control(Renderer& renderer, PlayControl* control);
    // The control of the Renderer at work on this thread, or null.
    static PlayControl* play_control_on_this_thread();

    // One song (`path`, else `bytes`) into the engine's current driver, reported as a
    // render; the ControlCommand that ended it (CC_ERROR: not read).
    static int render_current(Renderer& renderer, const std::string* path, std::span<const uint8_t> bytes,
                              RenderReport& report);
    // Why a song file would be refused before it is read; false when it opens.
    static bool refuses(Renderer& renderer, const std::string& path, RenderReport& report);
};

}  // namespace orvastel
