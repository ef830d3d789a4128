#include "app/status_display.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/shell_engine.h"
#include "app/shell_view.h"
#include "app/version.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "platform/messages.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/output_driver.h"

PlayerState player;
std::atomic<int32_t> window_busy{0};
const ShellView* shell_view = nullptr;

namespace {

// Whether the song that plays has had its missing instruments told; play thread only.
bool missing_reported = true;

}  // namespace

std::string missing_instrument_text(const FailedSlot& slot)
{
    return missing_instrument_text(orvastel::MissingInstrument{
        .drum = slot.drum, .named = slot.named, .fallback_loaded = slot.fallback_loaded, .table = slot.table, .slot = slot.slot});
}

std::string missing_instrument_text(const orvastel::MissingInstrument& slot)
{
    std::string text = slot.drum ? "drum set " + std::to_string(slot.table) + " key " + std::to_string(slot.slot)
                                 : "bank " + std::to_string(slot.table) + " program " + std::to_string(slot.slot);
    if (slot.named)
        text += " (patch did not load)";
    if (slot.fallback_loaded)
        text += slot.drum ? " -> drum set 0" : " -> bank 0";
    else
        text += " -> silence";
    return text;
}

void begin_missing_report()
{
    shell_engine().failed_slot_count = 0;
    missing_reported = false;
}

void report_missing_instruments()
{
    if (missing_reported)
        return;
    missing_reported = true;
    const Engine& engine = shell_engine();
    const int32_t count = player.play_count, index = player.play_index;
    std::string name;
    if (index >= 0 && index < count && static_cast<size_t>(index) < player.play_list.size()) {
        name = player.play_list[static_cast<size_t>(index)];
        name = name.substr(name.rfind('/') + 1);   // npos + 1: the whole entry
    }
    for (int32_t i = 0; i < engine.failed_slot_count; ++i)
        message_line("%s: instrument missing: %s", name.c_str(), missing_instrument_text(engine.failed_slots[i]).c_str());
}

namespace {

std::mutex pause_mutex;
std::condition_variable pause_changed;
bool hold_requested = false;   // the window thread wants the play thread still at its poll
bool waiting_at_poll = false;  // the play thread waits at its poll (paused or held)

// Both threads draw into the status line; what it shows is kept here.
std::mutex status_mutex;
std::string status_line(STATUS_LINE_LENGTH, ' ');

void draw_status(const std::string& text)
{
    std::string shown;
    {
        std::lock_guard lock(status_mutex);
        status_line = overlay_status(status_line, text);
        shown = status_line;
    }
    if (shell_view != nullptr)
        shell_view->show_status_line(shell_view->context, shown.c_str());
}

void append_line(const char* line)
{
    if (shell_view == nullptr)
        return;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    shell_view->append_message(shell_view->context, text.c_str());
}

void view_box(MessageBoxOwner owner, const char* caption, const char* text)
{
    const WindowBusy box;   // from the moment it is asked for until it is answered
    if (shell_view != nullptr)
        shell_view->message_box(shell_view->context, owner, caption, text);
    else
        std::fprintf(stderr, "%s: %s\n", caption, text);
}

void status_text(const char* text) { draw_status(text); }

int desktop_open(int, int)
{
    Engine& engine = shell_engine();
    engine.control_interface->opened = 1;
    return 0;
}

int desktop_close()
{
    if (shell_view != nullptr)
        shell_view->show_message_window(shell_view->context, false);
    return 1;
}

// Waits while paused: the one place the play thread is held.
int desktop_read_command(int32_t* argument)
{
    Engine& engine = shell_engine();
    {
        std::unique_lock lock(pause_mutex);
        if (player.paused.load() != 0 || hold_requested) {
            waiting_at_poll = true;
            pause_changed.notify_all();
            pause_changed.wait(lock, [] { return player.paused.load() == 0 && !hold_requested; });
            waiting_at_poll = false;
        }
    }
    // A WAV file that takes no more blocks (a full disk, the size limit; its driver has
    // said why) ends the song as a stop does.
    if (engine.current_output == &engine.wav_file_driver && engine.wav.wav_failure != WAV_OK)
        return CC_STOP;
    // So does an audio device given up as lost; the play thread then says so.
    if (engine.current_output == &engine.wave_out_driver && wave_out_lost(engine) != 0)
        return CC_STOP;
    // A held skip button asks again on every pass of the window's loop, faster than
    // the engine reads; one skip per command poll keeps the song moving in steps
    // instead of racing to its end inside one poll.
    static bool skip_served = false;
    if (skip_served) {
        skip_served = false;
        const int32_t waiting = player.pending_command.load();
        if (waiting == CC_FORWARD || waiting == CC_REWIND)
            return CC_NONE;
    }
    const int32_t code = player.pending_command.exchange(CC_NONE);
    if (code == CC_FORWARD || code == CC_REWIND) {
        *argument = 3 * engine.current_output->rate;
        skip_served = true;
    }
    if (code == CC_VOLUME) {
        const int32_t change = player.volume_change.exchange(0);
        *argument = change;
        player.current_volume += change;
    }
    return code;
}

void desktop_nothing() {}
void desktop_nothing_int(int) {}

int desktop_show_file_name(const char*)
{
    update_title();
    return 0;
}

void desktop_show_total_time(int32_t samples)
{
    Engine& engine = shell_engine();
    const int32_t s = samples / engine.current_output->rate;
    player.total_minutes = s / 60;
    player.total_seconds = s - 60 * player.total_minutes;
    const int32_t total = 60 * player.total_minutes + player.total_seconds;
    if (shell_view != nullptr)
        shell_view->set_position_range(shell_view->context, total, tick_frequency(total));
}

void desktop_show_current_time(int32_t samples)
{
    Engine& engine = shell_engine();
    report_missing_instruments();   // the first report comes once the instruments loaded
    const int32_t s = samples / engine.current_output->rate;
    if (s == 60 * player.elapsed_minutes + player.elapsed_seconds)
        return;
    player.elapsed_minutes = s / 60;
    player.elapsed_seconds = s - 60 * player.elapsed_minutes;
    draw_time_display();
}

// A stop, a skip or a reload waiting for the engine ends a wait for the device, so that
// the button works whatever the sound server does.
int32_t desktop_wait_check()
{
    const int32_t code = player.pending_command.load();
    return code == CC_STOP || code == CC_NEXT || code == CC_PREVIOUS || code == CC_RELOAD ? 1 : 0;
}

int desktop_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage_line(format, args);
    va_end(args);
    return 0;
}

}  // namespace

ControlInterface desktop_control_operations()
{
    return ControlInterface{
        .open = desktop_open, .reserved_word = 0, .close = desktop_close,
        .read_command = desktop_read_command, .reserved_op_a = desktop_nothing,
        .show_file_name = desktop_show_file_name, .show_total_time = desktop_show_total_time,
        .show_current_time = desktop_show_current_time, .reserved_op_b = desktop_nothing_int,
        .message = desktop_message, .opened = 0,
    };
}

void install_display_hooks()
{
    Engine& engine = shell_engine();
    set_message_box_hook(view_box);
    set_message_line_hook(append_line);
    set_status_text_hook(status_text);
    set_wave_out_wait_check(engine, desktop_wait_check);
}

void set_paused(bool paused)
{
    {
        std::lock_guard lock(pause_mutex);
        player.paused = paused ? 1 : 0;
    }
    pause_changed.notify_all();
}

void set_play_thread_hold(bool on)
{
    {
        std::lock_guard lock(pause_mutex);
        hold_requested = on;
    }
    pause_changed.notify_all();
}

bool play_thread_waiting()
{
    std::lock_guard lock(pause_mutex);
    return waiting_at_poll;
}

std::string time_line_text(bool is_playing, int32_t elapsed_minutes, int32_t elapsed_seconds,
                           int32_t total_minutes, int32_t total_seconds)
{
    if (!is_playing || 60 * elapsed_minutes + elapsed_seconds == 0)
        return std::string(STATUS_LINE_LENGTH, ' ');
    char text[64];
    std::snprintf(text, sizeof text, "%2d:%02d  of %2d:%02d       ", elapsed_minutes, elapsed_seconds,
                  total_minutes, total_seconds);
    return text;
}

int32_t tick_frequency(int32_t total_seconds) { return ((total_seconds + 59) / 60) * 5; }

std::string title_text(const std::vector<std::string>& list, int32_t count, int32_t index)
{
    if (count > 0 && index >= 0 && index < static_cast<int32_t>(list.size())) {
        const std::string& entry = list[static_cast<size_t>(index)];
        const size_t slash = entry.rfind('/');
        const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
        return name + " - Orvastel (" + PROGRAM_RELEASE + ")";
    }
    return std::string("Orvastel (") + PROGRAM_RELEASE + ")";
}

std::string overlay_status(const std::string& old, const std::string& text)
{
    return text.size() >= old.size() ? text : text + old.substr(text.size());
}

void update_title()
{
    if (shell_view != nullptr) {
        const std::string title = title_text(player.play_list, player.play_count, player.play_index);
        shell_view->set_title(shell_view->context, title.c_str());
    }
}

void draw_time_display()
{
    Engine& engine = shell_engine();
    const int32_t elapsed = 60 * player.elapsed_minutes + player.elapsed_seconds;
    const std::string text = time_line_text(engine.playing != 0, player.elapsed_minutes, player.elapsed_seconds,
                                            player.total_minutes, player.total_seconds);
    if (shell_view != nullptr)
        shell_view->set_position(shell_view->context, elapsed);
    draw_status(text);
}
