#include "cli/player.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "orvastel/player.h"
#include "platform/stop_signals.h"

namespace {

using orvastel::claim_partial;
using orvastel::partial_name;
using orvastel::PARTIAL_BUSY;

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

std::unique_ptr<orvastel::Player> player;
std::vector<PlayFile> files;
int32_t file_index = 0;
bool quiet = false;

bool keys = false;        // standard input is our terminal in key mode
bool key_terminal = false;   // standard input is a terminal: keys whenever it is in the foreground
bool background_told = false;
bool status_line = false; // standard error is a terminal and -q was not given
KeyDecoder decoder;
const char* ellipsis = "...";   // "…" where the terminal's locale is UTF-8

// A key's command waits here for the engine's next poll; a burst of keys is kept in
// order (ten right arrows skip ten times), a full queue drops further keys.
struct PendingCommand {
    orvastel::PlayCommand code;
    int32_t argument;
};
std::array<PendingCommand, 32> pending{};
size_t pending_first = 0;
size_t pending_count = 0;

bool paused = false;
bool holding = false;     // the player is held at its poll by the pause
int quit_status = -1;     // set by q (0) or Ctrl-C read as a key (130)
bool song_started = false;   // the engine has the song's length: seeks and volume apply
int32_t song_total = 0;
double last_key_check = -1;
double last_status_draw = -1;
std::string drawn_status;
bool any_failed = false;
bool keys_told = false;   // the keys are listed once something plays
std::string line_prefix = "orvastel-render";
std::string file_last_line;   // the song's last line, so that a refusal is told once
bool fail_on_underrun = false;

// A song heard with a seek or at another level than a render's is no render: its
// saved file is kept apart from the render's name.
int32_t render_level = 0;
bool song_changed = false;

bool stopping() { return stop_requested() || quit_status >= 0; }

// The locale's character set as the environment names it (LC_ALL, then LC_CTYPE, then
// LANG), without setting a locale that would change how anything else is printed.
bool utf8_locale()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string text = value;
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}

std::string clock_text(int32_t samples, int32_t rate)
{
    const int32_t seconds = rate > 0 ? samples / rate : 0;
    char text[24];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

std::string status_text(size_t columns)
{
    if (file_index < 0 || file_index >= static_cast<int32_t>(files.size()))
        return "";
    std::string counter;
    if (files.size() > 1)
        counter = "[" + std::to_string(file_index + 1) + "/" + std::to_string(files.size()) + "] ";
    // Everything the line says but the name, from the fullest form to the shortest.
    struct Form {
        std::string counter, figures;
        size_t name_wanted;   // the form is taken when it leaves the name this many columns
    };
    Form forms[3];
    std::vector<std::string> narrowest;   // with no room for a name: the time goes last
    if (!song_started) {
        forms[0] = {counter, "  loading", 20};
        forms[1] = {counter, " loading", 6};
        forms[2] = {"", " loading", 0};
    } else {
        const int32_t rate = player->rate();
        // The tail after the last note plays on past the song's length: the time stops there.
        const std::string heard = clock_text(std::min(player->heard_position(), song_total), rate);
        const std::string total = clock_text(song_total, rate);
        const std::string level = std::to_string(player->volume()) + "%";
        forms[0] = {counter, "  " + heard + " of " + total + "  volume " + level, 20};
        forms[1] = {counter, " " + heard + " of " + total + " vol " + level, 6};
        forms[2] = {"", " " + heard + "/" + total + " " + level, 0};
        narrowest = {heard + "/" + total + (paused ? " paused" : ""), heard + "/" + total, heard};
    }
    if (paused) {
        forms[0].figures += "  paused";
        forms[1].figures += " paused";
        forms[2].figures += " paused";
    }
    // One column spare, as draw_status_line keeps it.
    const size_t usable = columns > 1 ? columns - 1 : 0;
    const std::string& name = files[static_cast<size_t>(file_index)].input;
    for (const Form& form : forms) {
        const size_t taken = form.counter.size() + form.figures.size();
        const size_t room = usable > taken ? usable - taken : 0;
        if (room < std::min(text_width(name), form.name_wanted))
            continue;
        // A name cut to a few characters tells nothing: the figures alone then.
        if (room < std::min<size_t>(text_width(name), 4)) {
            narrowest.insert(narrowest.begin(), form.counter + form.figures.substr(1));
            for (const std::string& figures : narrowest)
                if (figures.size() <= usable)
                    return figures;
            return narrowest.back();
        }
        return form.counter + shortened_from_left(name, room, ellipsis) + form.figures;
    }
    return "";   // not reached: the last form takes any width
}

// `now` < 0 redraws at once (a change the user made); otherwise a few times a second.
void refresh_status(double now)
{
    if (!status_line)
        return;
    if (now >= 0 && now - last_status_draw < STATUS_INTERVAL)
        return;
    last_status_draw = now >= 0 ? now : monotonic_seconds();
    // Asked at each redraw, so that the line follows a change of the terminal's width.
    const std::string text = status_text(terminal_columns(STDERR_FILENO));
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
    file_last_line = text.substr(line_prefix.size() + 2);
    print_line(text);
}

void player_sink(void*, const char* line) { player_line(line); }

void push_command(orvastel::PlayCommand code, int32_t argument)
{
    if (pending_count == pending.size())
        return;
    pending[(pending_first + pending_count) % pending.size()] = {code, argument};
    ++pending_count;
}

void act_on_key(PlayerKey key)
{
    using namespace orvastel;
    switch (key) {
    case KEY_PAUSE:
        paused = !paused;
        break;
    case KEY_NEXT: push_command(PLAY_NEXT, 0); break;
    case KEY_PREVIOUS: push_command(PLAY_PREVIOUS, 0); break;
    case KEY_FORWARD: push_command(PLAY_FORWARD, SKIP_SECONDS * player->rate()); break;
    case KEY_REWIND: push_command(PLAY_REWIND, SKIP_SECONDS * player->rate()); break;
    case KEY_LOUDER: push_command(PLAY_VOLUME, VOLUME_STEP); break;
    case KEY_SOFTER: push_command(PLAY_VOLUME, -VOLUME_STEP); break;
    case KEY_QUIT:
        if (quit_status < 0)
            quit_status = 0;
        break;
    case KEY_INTERRUPT:
        if (quit_status < 0)
            quit_status = 128 + SIGINT;
        break;
    case KEY_SUSPEND: request_suspend(); break;   // as SIGTSTP: answered at the poll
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
    for (ssize_t i = 0; i < n && keys; ++i) {
        const bool was_paused = paused;
        act_on_key(decode_key(decoder, bytes[i]));
        if (paused != was_paused)
            refresh_status(-1);
    }
}

// The keys, listed once something plays and they are taken.
void tell_keys()
{
    if (keys && !quiet && !keys_told) {
        // Two lines that fit 80 columns.
        print_line("orvastel-render: keys: space pause, n next, p previous, left/right 3 s back/on,");
        print_line("orvastel-render: keys: +/- volume, q quit, Ctrl-Z suspend");
        keys_told = true;
    }
}

// Ctrl-Z or SIGTSTP: the terminal as it was found and no status line while stopped,
// then stopped as SIGTSTP's default action stops; key mode comes back at the next poll.
void suspend()
{
    if (status_line)
        clear_status_line(STDERR_FILENO);
    drawn_status.clear();   // drawn again once continued
    restore_terminal();
    keys = false;
    player->note_gap();   // a device left without sound meanwhile has not run out of it
    (void)suspend_process();
    refresh_status(-1);
}

// Takes keys while this process is the terminal's foreground job and none while it is
// in the background, where a read would stop it (SIGTTIN); answers a suspension.
void follow_terminal()
{
    if (take_suspend_request())
        suspend();
    if (take_continued() && keys) {
        // Stopped from outside (SIGSTOP): the shell may have changed the settings meanwhile.
        forget_key_mode();
        keys = false;
        drawn_status.clear();
    }
    if (!key_terminal)
        return;
    const bool foreground = terminal_in_foreground(STDIN_FILENO);
    if (keys && !foreground) {
        forget_key_mode();   // the shell has the terminal now: its settings are its own
        keys = false;
    }
    if (!keys && foreground) {
        keys = enter_key_mode(STDIN_FILENO);
        background_told = false;
        tell_keys();
    } else if (!keys && !background_told) {
        background_told = true;
        if (!quiet)
            print_line("orvastel-render: in the background: no keys until it is in the foreground again (fg)");
    }
}

// The keys and the terminal's state, a few times a second wherever the player waits:
// at the engine's poll and while the device is waited for.
void look_at_terminal(double now)
{
    if (now - last_key_check < KEY_INTERVAL)
        return;
    last_key_check = now;
    follow_terminal();
    read_keys(0);
}

// Between blocks: the next key's command. While paused each answer is one wait for a
// key, and the player asks again at once.
orvastel::PlayCommand player_command(void*, int32_t* argument)
{
    using namespace orvastel;
    if (!holding) {
        const double now = monotonic_seconds();
        look_at_terminal(now);
        refresh_status(now);
    }
    // The pause holds the engine here; what is queued plays out meanwhile.
    holding = paused && !stopping();
    if (holding) {
        read_keys(PAUSED_WAIT_MS);
        follow_terminal();
        refresh_status(monotonic_seconds());
        return PLAY_HOLD;
    }
    if (song_started && player->volume() != render_level)
        song_changed = true;
    // A lost device ends the song as a stop does: the player sees to that.
    if (stopping())
        return PLAY_STOP;
    if (pending_count == 0)
        return PLAY_ON;
    const PendingCommand& c = pending[pending_first];
    // Before the song plays, only a change of file means anything: a seek or a level
    // change returned then would start the same file over and be lost.
    if (!song_started && c.code != PLAY_NEXT && c.code != PLAY_PREVIOUS)
        return PLAY_ON;
    pending_first = (pending_first + 1) % pending.size();
    --pending_count;
    if (c.code == PLAY_VOLUME)
        last_status_draw = -1;   // the engine applies it on return: the next poll shows it
    if (c.code == PLAY_FORWARD || c.code == PLAY_REWIND)
        song_changed = true;
    *argument = c.argument;
    return c.code;
}

// Called while the device is waited for: keys are still read, and a stop or a change of
// file ends the wait, so that they work whatever the sound server does.
bool player_waiting(void*)
{
    const double now = monotonic_seconds();
    look_at_terminal(now);
    refresh_status(now);
    if (stopping())
        return true;
    for (size_t i = 0; i < pending_count; ++i) {
        const orvastel::PlayCommand code = pending[(pending_first + i) % pending.size()].code;
        if (code == orvastel::PLAY_NEXT || code == orvastel::PLAY_PREVIOUS)
            return true;
    }
    return false;
}

void player_total_time(void*, int32_t samples)
{
    song_total = samples;
    song_started = true;
    if (player->volume() != render_level)
        song_changed = true;   // a level left changed by an earlier song
    if (!status_line && !quiet)
        player_line(("playing, " + clock_text(samples, player->rate())).c_str());
    refresh_status(-1);
}

// The device is open for the file: the keys are told and its lines carry its name.
void player_opened(void*)
{
    holding = false;
    tell_keys();
    refresh_status(-1);
    line_prefix = files[static_cast<size_t>(file_index)].input;
}

// Also the way out of memory exhaustion, which aborts without exit handlers.
int player_close()
{
    if (status_line)
        clear_status_line(STDERR_FILENO);
    restore_terminal();
    return 0;
}
void player_closing(void*) { (void)player_close(); }

void install_player_interface()
{
    player->set_callbacks({.context = nullptr, .opened = player_opened, .command = player_command,
                           .waiting = player_waiting, .total_time = player_total_time, .closing = player_closing});
    player->set_message_sink(player_sink, nullptr);
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Where a song that keys changed is kept: beside its render's name, under a name that
// neither a later run's --skip-existing nor its take-over of a stale ".part" file
// counts as its own.
std::string changed_name(const std::string& output)
{
    const std::string stem = output.ends_with(".wav") ? output.substr(0, output.size() - 4) : output;
    return stem + ".changed.wav";
}

// The WAV file is written beside its final name and put in place only when the song
// played to its end as a render plays it; a song cut short keeps what was played in
// its partial file. `again` is true when the same song starts over next.

// The WAV file is written beside its final name and put in place only when the song
// played to its end as a render plays it; a song cut short keeps what was played in
// its partial file. `again` is true when the same song starts over next.
void finish_saved_file(const PlayFile& file, const orvastel::PlayReport& report, bool again)
{
    using namespace orvastel;
    const std::string part = partial_name(file.output);
    const int32_t result = report.end;
    const bool left = result != PLAY_END_FAILED;
    if (result == PLAY_END_FAILED) {
        // Not a MIDI file: nothing to keep, and the player has removed it.
    } else if (report.save == SAVE_FAILED) {
        any_failed = true;   // told by the WAV driver; the player gave the space back
    } else if (report.save == SAVE_TOO_LONG) {
        player_line(("too long for a WAV file; what fits is in " + part).c_str());
        any_failed = true;
    } else if (song_changed && left) {
        const std::string kept = changed_name(file.output);
        if (::rename(part.c_str(), kept.c_str()) != 0) {
            player_line(("changed by a seek or the volume keys; " + kept + ": " + std::strerror(errno) +
                         "; what was played is in " + part).c_str());
            any_failed = true;
        } else {
            const char* what = result == PLAY_END_FINISHED ? "changed by a seek or the volume keys, so not saved as its render"
                                                           : "cut short and changed by a seek or the volume keys";
            player_line((std::string(what) + ": what was played is in " + kept).c_str());
        }
    } else if (result == PLAY_END_FINISHED) {
        if (::rename(part.c_str(), file.output.c_str()) != 0) {
            player_line((file.output + ": " + std::strerror(errno)).c_str());
            ::unlink(part.c_str());
            any_failed = true;
        }
    } else if (again) {
        // Written anew from the start: the restart says so in its own line.
    } else if (left) {
        if (!quiet)
            player_line(("cut short: what was played is in " + part).c_str());
    }
}

// One line for a song the device ran out of sound in.
void report_underruns(const orvastel::PlayReport& report)
{
    if (report.underruns == 0)
        return;
    if (fail_on_underrun)
        any_failed = true;
    else if (quiet)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "%d underrun%s, %.1f s of silence", report.underruns,
                  report.underruns == 1 ? "" : "s", report.underrun_seconds);
    player_line(text);
}

// Which file plays after one that ended as `result` says, as the desktop's play thread
// decides; -1 to stop.
int32_t next_index(int32_t index, int32_t result)
{
    switch (result) {
    case orvastel::PLAY_END_FAILED:
    case orvastel::PLAY_END_NEXT:
    case orvastel::PLAY_END_FINISHED:
        return index + 1 < static_cast<int32_t>(files.size()) ? index + 1 : -1;
    case orvastel::PLAY_END_STOPPED: return -1;
    case orvastel::PLAY_END_PREVIOUS: return index > 0 ? index - 1 : 0;
    default: return index;
    }
}

// 1 when the device (or the WAV file beside it) could not be opened: nothing more is
// tried. Keys and the status line appear only once a song plays.
int play_list()
{
    file_index = 0;
    while (file_index >= 0 && !stopping()) {
        const PlayFile& file = files[static_cast<size_t>(file_index)];
        song_started = false;
        song_total = 0;

        int32_t result = orvastel::PLAY_END_FAILED;
        int lock = -1;   // the saved file's partial file, held until it is renamed or removed
        song_changed = false;
        file_last_line.clear();
        orvastel::PlayReport report;
        if (!player->check_file(file.source, report.render)) {
            print_line(file.input + ": " + report.render.reason);
            any_failed = true;
        } else {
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
            // Every file from the state a render starts from: the player sees to it.
            result = player->play_file(file.source, saving ? partial_name(file.output) : std::string(), report);
            if (report.device_failed) {
                if (lock >= 0)
                    ::close(lock);
                return 1;
            }
            if (result == orvastel::PLAY_END_FAILED) {
                // The reader may have said it already ("MIDI file too long"): told once.
                if (const std::string& reason = report.render.reason; !reason.empty() && reason != file_last_line)
                    player_line(reason.c_str());
                any_failed = true;
            }
            report_underruns(report);
            const int32_t next = next_index(file_index, result);
            const bool again = result == orvastel::PLAY_END_PREVIOUS && next == file_index;
            if (saving)
                finish_saved_file(file, report, again);
            if (lock >= 0)
                ::close(lock);
            if (report.device_lost)
                return 1;   // the driver has said so; no other song can play
            if (again && !quiet)
                player_line(saving ? "the first file: playing it again from the start, and saving it anew"
                                   : "the first file: playing it again from the start");
        }
        line_prefix = "orvastel-render";
        file_index = next_index(file_index, result);
    }
    return 0;
}

// The inputs as a render takes them (directories searched, each file opened only as
// named), so that a saved song is the file a render would have written.
void list_files(const RenderOptions& options, const std::string& output_dir)
{
    const InputList inputs = collect_inputs(options.files, output_dir, ".wav");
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

// The player's own engine, from what the start-up found; 0, or the exit status after
// the line that says why not.
int make_player(const PlayerSetup& setup)
{
    std::string error;
    player = orvastel::Player::create(setup.settings, setup.buffers, error);
    if (player != nullptr) {
        orvastel::route_messages_to_renderers();
        // No sink yet: the start-up has told the lines of this load already.
        for (const std::string& directory : setup.patch_paths)
            player->add_patch_path(directory);
        if (player->load_patch_config(setup.patch_config, error))
            return 0;
    }
    std::fprintf(stderr, "orvastel-render: %s\n", error.c_str());
    return 2;
}

int play(const RenderOptions& options, const PlayerSetup& setup)
{
    quiet = options.quiet;
    fail_on_underrun = options.fail_on_underrun;
    if (const int status = make_player(setup); status != 0)
        return status;
    render_level = player->volume();
    list_files(options, setup.output_dir);
    install_player_interface();

    key_terminal = ::isatty(STDIN_FILENO) == 1;
    keys = enter_key_mode(STDIN_FILENO);
    status_line = !quiet && ::isatty(STDERR_FILENO) == 1;
    if (utf8_locale())
        ellipsis = "\u2026";
    install_job_control_signals();

    const int device_failed = play_list();
    player->close_device();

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

int run_player(const RenderOptions& options, const PlayerSetup& setup)
{
    int status;
    try {
        status = play(options, setup);
    } catch (const std::exception& e) {
        if (player != nullptr)
            player->close_device();
        player_close();
        std::fprintf(stderr, "orvastel-render: %s\n", e.what());
        status = 1;
    }
    player.reset();   // its engine and device go before the program's own
    return status;
}
