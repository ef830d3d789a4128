#include "cli/player.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/shell_engine.h"
#include "cli/inputs.h"
#include "cli/partial_file.h"
#include "cli/play_output.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "engine/render.h"
#include "instruments/instrument_banks.h"
#include "midi/midi_reader.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "platform/audio_device.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"

namespace {

constexpr int32_t VOLUME_STEP = 10;         // points of output level per + or -
constexpr int32_t SKIP_SECONDS = 3;         // per arrow key, as the desktop's skip buttons
constexpr double KEY_INTERVAL = 0.02;       // seconds between looks at the keyboard
constexpr double STATUS_INTERVAL = 0.1;     // seconds between status line redraws
constexpr int32_t PAUSED_WAIT_MS = 100;     // the status line still moves while paused

struct PlayFile {
    std::string input;    // as given, for the lines
    std::string source;   // absolute, so that it opens only as named
    std::string output;   // the WAV file with --save, else empty
};

std::vector<PlayFile> files;
int32_t file_index = 0;
bool quiet = false;

bool keys = false;        // standard input is our terminal in key mode
bool status_line = false; // standard error is a terminal and -q was not given
KeyDecoder decoder;

// A key's command waits here for the engine's next poll; a burst of keys is kept in
// order (ten right arrows skip ten times), a full queue drops further keys.
struct PendingCommand {
    int32_t code;
    int32_t argument;
};
std::array<PendingCommand, 32> pending{};
size_t pending_first = 0;
size_t pending_count = 0;

bool paused = false;
int quit_status = -1;     // set by q (0) or Ctrl-C read as a key (130)
bool song_started = false;   // the engine has the song's length: seeks and volume apply
int32_t song_total = 0;
double last_key_check = -1;
double last_status_draw = -1;
std::string drawn_status;
bool any_failed = false;
bool keys_told = false;   // the keys are listed once something plays
std::string line_prefix = "orvastel-render";

bool stopping() { return stop_requested() || quit_status >= 0; }

std::string clock_text(int32_t samples, int32_t rate)
{
    const int32_t seconds = rate > 0 ? samples / rate : 0;
    char text[24];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

std::string status_text()
{
    Engine& engine = shell_engine();
    if (file_index < 0 || file_index >= static_cast<int32_t>(files.size()))
        return "";
    std::string text;
    if (files.size() > 1)
        text = "[" + std::to_string(file_index + 1) + "/" + std::to_string(files.size()) + "] ";
    text += files[static_cast<size_t>(file_index)].input;
    if (!song_started) {
        text += "  loading";
    } else {
        const int32_t rate = engine.current_output->rate;
        text += "  " + clock_text(heard_position(), rate) + " of " + clock_text(song_total, rate);
        text += "  volume " + std::to_string(engine.output_level_percent.load()) + "%";
    }
    if (paused)
        text += "  paused";
    return text;
}

// `now` < 0 redraws at once (a change the user made); otherwise a few times a second.
void refresh_status(double now)
{
    if (!status_line)
        return;
    if (now >= 0 && now - last_status_draw < STATUS_INTERVAL)
        return;
    last_status_draw = now >= 0 ? now : monotonic_seconds();
    const std::string text = status_text();
    if (text != drawn_status) {
        draw_status_line(STDERR_FILENO, text);
        drawn_status = text;
    }
}

void print_line(const std::string& text)
{
    if (status_line)
        clear_status_line(STDERR_FILENO);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (status_line && !drawn_status.empty())
        draw_status_line(STDERR_FILENO, drawn_status);
}

void player_line(const char* line)
{
    std::string text = line_prefix + ": " + line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    print_line(text);
}

void player_box(MessageBoxOwner, const char*, const char* text) { player_line(text); }
void player_status(const char*) {}

void push_command(int32_t code, int32_t argument)
{
    if (pending_count == pending.size())
        return;
    pending[(pending_first + pending_count) % pending.size()] = {code, argument};
    ++pending_count;
}

void act_on_key(PlayerKey key)
{
    Engine& engine = shell_engine();
    switch (key) {
    case KEY_PAUSE:
        paused = !paused;
        break;
    case KEY_NEXT: push_command(CC_NEXT, 0); break;
    case KEY_PREVIOUS: push_command(CC_PREVIOUS, 0); break;
    case KEY_FORWARD: push_command(CC_FORWARD, SKIP_SECONDS * engine.current_output->rate); break;
    case KEY_REWIND: push_command(CC_REWIND, SKIP_SECONDS * engine.current_output->rate); break;
    case KEY_LOUDER: push_command(CC_VOLUME, VOLUME_STEP); break;
    case KEY_SOFTER: push_command(CC_VOLUME, -VOLUME_STEP); break;
    case KEY_QUIT:
        if (quit_status < 0)
            quit_status = 0;
        break;
    case KEY_INTERRUPT:
        if (quit_status < 0)
            quit_status = 128 + SIGINT;
        break;
    case KEY_NONE: break;
    }
    // Next, previous and a stop end a pause, as they do on the desktop.
    if (key == KEY_NEXT || key == KEY_PREVIOUS || key == KEY_QUIT || key == KEY_INTERRUPT)
        paused = false;
}

// Takes every key that has arrived; waits up to `timeout_ms` for the first one (or a
// stop signal).
void read_keys(int32_t timeout_ms)
{
    pollfd watched[2] = {{.fd = keys ? STDIN_FILENO : -1, .events = POLLIN, .revents = 0},
                         {.fd = stop_wake_fd(), .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, timeout_ms) <= 0)
        return;
    if (watched[1].revents != 0) {
        char drained[64];
        while (::read(stop_wake_fd(), drained, sizeof drained) > 0) {
        }
    }
    if (watched[0].revents == 0)
        return;
    unsigned char bytes[64];
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        // The terminal went away: play on without keys, and never stay paused.
        keys = false;
        paused = false;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const bool was_paused = paused;
        act_on_key(decode_key(decoder, bytes[i]));
        if (paused != was_paused)
            refresh_status(-1);
    }
}

int player_read_command(int32_t* argument)
{
    Engine& engine = shell_engine();
    const double now = monotonic_seconds();
    if (keys && now - last_key_check >= KEY_INTERVAL) {
        last_key_check = now;
        read_keys(0);
    }
    refresh_status(now);
    // The pause holds the engine here; what is queued plays out meanwhile.
    while (paused && !stopping()) {
        read_keys(PAUSED_WAIT_MS);
        refresh_status(monotonic_seconds());
    }
    // A lost device ends the song as a stop does; the driver has said why.
    if (stopping() || wave_out_lost(engine) != 0)
        return CC_STOP;
    if (pending_count == 0)
        return CC_NONE;
    const PendingCommand& c = pending[pending_first];
    // Before the song plays, only a change of file means anything: a seek or a level
    // change returned then would start the same file over and be lost.
    if (!song_started && c.code != CC_NEXT && c.code != CC_PREVIOUS)
        return CC_NONE;
    pending_first = (pending_first + 1) % pending.size();
    --pending_count;
    if (c.code == CC_VOLUME)
        last_status_draw = -1;   // the engine applies it on return: the next poll shows it
    *argument = c.argument;
    return c.code;
}

// Called while the device is waited for: keys are still read, and a stop or a change of
// file ends the wait, so that they work whatever the sound server does.
int32_t player_wait_check()
{
    const double now = monotonic_seconds();
    if (keys && now - last_key_check >= KEY_INTERVAL) {
        last_key_check = now;
        read_keys(0);
    }
    if (stopping())
        return 1;
    for (size_t i = 0; i < pending_count; ++i) {
        const int32_t code = pending[(pending_first + i) % pending.size()].code;
        if (code == CC_NEXT || code == CC_PREVIOUS)
            return 1;
    }
    return 0;
}

void player_total_time(int32_t samples)
{
    Engine& engine = shell_engine();
    song_total = samples;
    song_started = true;
    if (!status_line && !quiet)
        player_line(("playing, " + clock_text(samples, engine.current_output->rate)).c_str());
    refresh_status(-1);
}

int player_open(int, int) { return 0; }
// Also the way out of memory exhaustion, which aborts without exit handlers.
int player_close()
{
    if (status_line)
        clear_status_line(STDERR_FILENO);
    restore_terminal();
    return 0;
}
int player_show_file_name(const char*) { return 0; }
void player_current_time(int32_t) {}

int player_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage_line(format, args);
    va_end(args);
    return 0;
}

void install_player_interface()
{
    Engine& engine = shell_engine();
    engine.control_interface->read_command = player_read_command;
    engine.control_interface->close = player_close;
    engine.control_interface->open = player_open;
    engine.control_interface->show_file_name = player_show_file_name;
    engine.control_interface->show_total_time = player_total_time;
    engine.control_interface->show_current_time = player_current_time;
    engine.control_interface->message = player_message;
    set_message_line_hook(player_line);
    set_message_box_hook(player_box);
    set_status_text_hook(player_status);
    set_wave_out_wait_check(engine, player_wait_check);
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The WAV file is written beside its final name and put in place only when the song
// played to its end; a song cut short keeps what was played in its partial file.
void finish_saved_file(const PlayFile& file, int result)
{
    Engine& engine = shell_engine();
    const std::string part = partial_name(file.output);
    if (result == CC_ERROR) {
        ::unlink(part.c_str());   // not a MIDI file: nothing to keep
    } else if (engine.wav.wav_failure == WAV_WRITE_FAILED) {
        ::unlink(part.c_str());   // told by the WAV driver; gives the space back
        any_failed = true;
    } else if (engine.wav.wav_failure == WAV_TOO_LONG) {
        player_line(("too long for a WAV file; what fits is in " + part).c_str());
        any_failed = true;
    } else if (result == CC_END_OF_SONG) {
        if (::rename(part.c_str(), file.output.c_str()) != 0) {
            player_line((file.output + ": " + std::strerror(errno)).c_str());
            ::unlink(part.c_str());
            any_failed = true;
        }
    } else if (result == CC_STOP || result == CC_NEXT || result == CC_PREVIOUS) {
        if (!quiet)
            player_line(("cut short: what was played is in " + part).c_str());
    }
    // Any other result plays the same file again, into the same ".part" file.
}

// Which file plays after one that ended with `result`, as the desktop's play thread
// decides; -1 to stop.
int32_t next_index(int32_t index, int result)
{
    switch (result) {
    case CC_ERROR:
    case CC_NONE:
    case CC_NEXT:
    case CC_END_OF_SONG:
        return index + 1 < static_cast<int32_t>(files.size()) ? index + 1 : -1;
    case CC_STOP: return -1;
    case CC_BACK:
    case CC_PREVIOUS: return index > 0 ? index - 1 : 0;
    default: return index;
    }
}

// 1 when the device (or the WAV file beside it) could not be opened: nothing more is
// tried. Keys and the status line appear only once a song plays.
int play_list(uint32_t seed)
{
    Engine& engine = shell_engine();
    file_index = 0;
    while (file_index >= 0 && !stopping()) {
        const PlayFile& file = files[static_cast<size_t>(file_index)];
        song_started = false;
        song_total = 0;
        // Every file from the state a render starts from.
        begin_song(engine, seed);

        int result = CC_ERROR;
        int lock = -1;   // the saved file's partial file, held until it is renamed or removed
        struct stat status;
        FILE* song = nullptr;
        if (::stat(file.source.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            print_line(file.input + ": not a regular file");   // a FIFO or device: never opened
            any_failed = true;
        } else if ((song = open_midi_file(engine, file.source.c_str())) == nullptr) {
            print_line(file.input + ": " + midi_failure_text(midi_read_failure(engine)));
            any_failed = true;
        } else {
            std::fclose(song);
            if (!file.output.empty()) {
                // The saved file's folder, mirrored from a searched directory, may be new.
                if (const std::string problem = create_output_directories(file.output); !problem.empty())
                    print_line(file.input + ": " + problem);
            }
            int error = 0;
            bool saving = !file.output.empty();
            if (saving && claim_partial(partial_name(file.output), lock, error) == PARTIAL_BUSY) {
                print_line(file.input + ": " + file.output + ": being written by another run; played, not saved");
                any_failed = true;
                saving = false;
            }
            set_play_save_file(saving ? partial_name(file.output) : std::string());
            if (engine.current_output->open(engine) != 0) {
                if (lock >= 0)
                    ::close(lock);
                if (const char* reason = audio_device->last_error(); reason != nullptr && *reason != '\0')
                    player_line(reason);
                return 1;
            }
            if (keys && !quiet && !keys_told) {
                print_line("orvastel-render: keys: space pause, n next, p previous, left/right 3 s back/on, "
                           "+/- volume, q quit");
                keys_told = true;
            }
            refresh_status(-1);
            line_prefix = file.input;
            result = render_file(engine, file.source.c_str());
            engine.current_output->close(engine);
            if (result == CC_ERROR)
                any_failed = true;
            if (saving)
                finish_saved_file(file, result);
            if (lock >= 0)
                ::close(lock);
            if (wave_out_lost(engine) != 0)
                return 1;   // the driver has said so; no other song can play
        }
        line_prefix = "orvastel-render";
        file_index = next_index(file_index, result);
    }
    return 0;
}

// The inputs as a render takes them (directories searched, each file opened only as
// named), so that a saved song is the file a render would have written.
void list_files(const RenderOptions& options)
{
    const InputList inputs = collect_inputs(options.files, output_path, ".wav");
    for (const std::string& line : inputs.failures)
        print_line("orvastel-render: " + line);
    any_failed = !inputs.failures.empty();
    for (const Job& job : inputs.jobs) {
        PlayFile file{.input = job.input, .source = job.source, .output = options.save ? job.output : std::string()};
        if (!file.output.empty() && (same_file(file.source, file.output) || same_file(file.source, partial_name(file.output)))) {
            std::fprintf(stderr, "orvastel-render: %s: not saved: its WAV file %s would overwrite the input itself\n",
                         job.input.c_str(), file.output.c_str());
            file.output.clear();
        }
        files.push_back(file);
    }
}

int play(const RenderOptions& options)
{
    Engine& engine = shell_engine();
    quiet = options.quiet;
    list_files(options);
    install_player_interface();
    use_play_output();

    keys = enter_key_mode(STDIN_FILENO);
    status_line = !quiet && ::isatty(STDERR_FILENO) == 1;

    // The device hands buffers back only while this is set: from before the first
    // write until the last close has returned.
    engine.playing = 1;
    const int device_failed = play_list(options.seed);
    wave_out_shutdown(engine);
    engine.playing = 0;

    player_close();
    if (device_failed)
        return 1;
    if (quit_status >= 0)
        return quit_status;
    if (stop_requested())
        return 128 + stop_signal();   // as if the signal had ended the run
    return any_failed ? 1 : 0;
}

}  // namespace

int run_player(const RenderOptions& options)
{
    Engine& engine = shell_engine();
    try {
        return play(options);
    } catch (const std::exception& e) {
        wave_out_shutdown(engine);
        engine.playing = 0;
        player_close();
        std::fprintf(stderr, "orvastel-render: %s\n", e.what());
        return 1;
    }
}
