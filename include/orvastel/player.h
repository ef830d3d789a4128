// Real-time play for programs outside the renderer: a song at a time through the audio
// device, with the front end's commands taken between blocks, the time heard, the
// song's underruns, and optionally a WAV file of what plays written alongside.
//
// Threads: a Player is used by one thread, the one that plays with it, and its
// callbacks and message sink are called on that thread; only request_stop may be
// called from any other. The audio device is the process's one: while one Player
// holds it, another's play cannot open it. Lines that come through the platform's
// process-wide message hooks (a MIDI reader's box, a patch that was not loaded) reach
// the Player's sink once route_messages_to_renderers (orvastel.h) is installed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orvastel/orvastel.h"

namespace orvastel {

// The most device buffers (8192 frames each) a Player takes, as the settings file's
// "Buffers" allows.
inline constexpr int32_t PLAYER_BUFFERS_MAX = 64;

// What the front end asks for between blocks.
enum PlayCommand : int32_t {
    PLAY_ON = 0,         // nothing: play on
    // A pause: nothing more is rendered, what is queued plays out (silence after it is no
    // underrun), and the command is asked for again at once, so the callback waits a
    // little (for a key) before it answers this.
    PLAY_HOLD = 1,
    PLAY_STOP = 2,       // ends the song (a quit)
    PLAY_NEXT = 3,       // ends the song for the next one
    PLAY_PREVIOUS = 4,   // ends the song for the one before
    // `argument` (more than 0) output samples on; past the song's end it ends as PLAY_NEXT does.
    PLAY_FORWARD = 5,
    PLAY_REWIND = 6,     // `argument` (more than 0) output samples back, to the start at most
    PLAY_VOLUME = 7,     // `argument` points added to the output level (negative: softer), kept in 0..800
};

// How a song's play ended.
enum PlayEnd : int32_t {
    PLAY_END_FAILED = -1,     // not played: see PlayReport (device_failed, or render.reason)
    PLAY_END_FINISHED = 0,    // to its end
    PLAY_END_STOPPED = 1,     // PLAY_STOP, request_stop, or the device was lost
    PLAY_END_NEXT = 2,        // PLAY_NEXT, or PLAY_FORWARD past the end
    PLAY_END_PREVIOUS = 3,    // PLAY_PREVIOUS
};

// What became of the WAV file written alongside.
enum SaveResult : int32_t {
    SAVE_NONE = 0,       // none was asked for, or the song was not read (the file is removed)
    SAVE_WRITTEN = 1,    // it holds everything that played, header and padding as a render's
    SAVE_FAILED = 2,     // a write failed (a line said why); the file is removed
    SAVE_TOO_LONG = 3,   // past what a WAV file can describe: it holds what fits
};

struct PlayReport {
    // The song's format, status and reason (as a render's), missing instruments and
    // fallbacks; the levels are not measured in play.
    RenderReport render;
    int32_t end = PLAY_END_FAILED;   // a PlayEnd
    // The device, or the save file before it, could not be opened; the lines said why.
    bool device_failed = false;
    // The audio system closed the device, or it took no sound for seconds; the lines said
    // so. Nothing more can play with this Player.
    bool device_lost = false;
    int32_t save = SAVE_NONE;        // a SaveResult
    // Times the device ran out of sound while the song had more to come (a hold, a seek
    // or the end is no underrun), and the silence they filled in. Known only on a device
    // that keeps a play log (SDL's): 0 on others.
    int32_t underruns = 0;
    int64_t underrun_bytes = 0;
    double underrun_seconds = 0;
};

// The front end's side of play; each is called with `context` on the playing thread.
struct PlayCallbacks {
    void* context = nullptr;
    // The device (and the save file) is open and the song is about to be read.
    void (*opened)(void* context) = nullptr;
    // Between blocks, and once before the song's patches load (where only PLAY_NEXT,
    // PLAY_PREVIOUS, PLAY_STOP and PLAY_HOLD act, and the others are dropped): the next
    // command, its argument in `argument`. Null: play on.
    PlayCommand (*command)(void* context, int32_t* argument) = nullptr;
    // Every millisecond or so while the device is waited for (a free buffer, the last
    // one played out): true ends the wait, for a stop or change of song that the next
    // command gives. Null: waits end when the device is ready (or at a stop signal).
    bool (*waiting)(void* context) = nullptr;
    // Once the song has been read: its length in output samples.
    void (*total_time)(void* context, int32_t samples) = nullptr;
    // The engine has run out of memory and ends the process right after this (no exit
    // handlers run): the moment to put back what must not be left behind, such as a
    // terminal's mode.
    void (*closing)(void* context) = nullptr;
};

// The file a saved song is written as until the front end puts it in place, by
// the renderer's rules: `output` + ".part", or the renderer's shorter name where that
// one would be too long.
std::string partial_name(const std::string& output);

enum PartialClaim : int32_t {
    PARTIAL_CLAIMED = 0,   // the file is ours, empty, and locked while `fd` stays open
    PARTIAL_BUSY = 1,      // a run that is still going holds it
    PARTIAL_FAILED = 2,    // it could not be created: `error` holds the errno
};
// Creates or takes over `partial` (one left by a run that is gone) and locks it as the
// renderer does, so that no other run writes it; `fd` is closed once it is renamed or
// removed.
PartialClaim claim_partial(const std::string& partial, int& fd, int& error);

class Player {
public:
    // Null, with `error`, when a setting is out of range (as Renderer::create names it),
    // `buffers` is outside 1..PLAYER_BUFFERS_MAX, or midi_time is set (play starts at
    // the first note).
    static std::unique_ptr<Player> create(const Settings& settings, int32_t buffers, std::string& error);
    ~Player();   // closes the device
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // As the Renderer's.
    void add_patch_path(const std::string& directory);
    bool load_patch_config(const std::string& file, std::string& error);
    void set_message_sink(MessageSink sink, void* context);
    void set_callbacks(const PlayCallbacks& callbacks);

    // Whether a song file opens under the name given, before it is read and before the
    // device is opened for it: false with the render's status and reason ("not found",
    // "is a directory", "not a regular file") when not.
    bool check_file(const std::string& path, RenderReport& report);

    // Plays one song from the first note; with a `save_path`, what plays is written into
    // that WAV file as well, as a render writes it while nothing changes the song. The
    // device stays open between songs of one format; close_device lets it go.
    PlayEnd play_file(const std::string& path, const std::string& save_path, PlayReport& report);
    PlayEnd play_bytes(std::span<const uint8_t> song, const std::string& save_path, PlayReport& report);

    // For the callbacks: the song position, in output samples, of the sound played last
    // (it holds still while nothing is queued), the output level in percent, the rate.
    int32_t heard_position();
    int32_t volume() const;
    int32_t rate() const;
    // For the callbacks: the front end holds the playing thread itself (the process is
    // stopped): silence the device plays after what is queued now is no underrun.
    void note_gap();

    void close_device();
    // Any thread: the song playing (or, when none is, the next one) ends at its next
    // command poll, with PLAY_END_STOPPED.
    void request_stop();

    struct State;

private:
    explicit Player(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvastel
