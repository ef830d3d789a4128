/*
 * Carries out the numbered commands of the menu, toolbar and media keys, and brings the desktop
 * program up and down around them. Commands meet in on_command, which hands playing to the play
 * list and driver choices to select_output_driver; media_command first weighs whether a song plays
 * or is paused. Exits and files arriving from outside are only noted, and take_waiting_requests
 * acts on them once the window is free. desktop_startup has to run first, as it sets the view, the
 * driver range and the flag that lets waiting requests through.
 */
#include "app/main_commands.h"

#include <time.h>

#include "app/play_list.h"
#include "app/settings.h"
#include "app/shell_engine.h"
#include "app/status_display.h"
#include "output/drivers.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/random.h"

int32_t driver_command_end = CMD_DRIVER_FIRST;

namespace {

// All of these belong to the window thread.
bool startup_finished = false;
// Set by request_exit and kept until take_waiting_requests can act on it or the program shuts
// down.
bool exit_waiting = false;
std::vector<std::string> waiting_hand_over;

void show_message_window(void*)
{
    if (shell_view != nullptr)
        shell_view->show_message_window(shell_view->context, true);
}

void make_topmost(void*)
{
    if (shell_view != nullptr)
        shell_view->set_topmost(shell_view->context, true);
}

// Both values are set together because change_volume later measures the slider against
// current_volume. The volume is recorded even without a window.
void show_volume(void*, int32_t volume, int32_t slider_position)
{
    player.current_volume = volume;
    if (shell_view != nullptr)
        shell_view->set_volume_position(shell_view->context, slider_position);
}

}  // namespace

// At second 7 and millisecond 250 this gives 1751 mod 64, which is 23. During second 0 the product
// is 0, so the seed is 1 whatever the millisecond.
uint32_t clock_seed()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t second = static_cast<uint32_t>(now.tv_sec % 60);
    const uint32_t millisecond = static_cast<uint32_t>(now.tv_nsec / 1000000);
    return (second * millisecond + 1) % 64;
}

void desktop_startup(const ShellView* view, const char* program_path)
{
    Engine& engine = shell_engine();
    startup_finished = false;
    // The hooks passed below reach the window through shell_view, so it is set before
    // configure_at_startup can call them.
    shell_view = view;
    install_display_hooks();
    const StartupHooks hooks{
        .operations = desktop_control_operations(),
        .context = nullptr,
        .show_message_window = show_message_window,
        .make_topmost = make_topmost,
        .show_volume = show_volume,
    };
    configure_at_startup(hooks, StartupOptions{.program_path = program_path});
    update_title();
    engine.random_state = clock_seed();
    int32_t count = 0;
    // A null entry ends the driver table. With three drivers the end becomes 153, so commands 150
    // to 152 select a driver.
    while (engine.output_drivers[count] != nullptr)
        ++count;
    driver_command_end = CMD_DRIVER_FIRST + count;
    if (shell_view != nullptr)
        shell_view->check_driver(shell_view->context, 0);
    draw_time_display();
    // Set last: until here can_take_drop refuses, and files handed over during start-up stay
    // waiting.
    startup_finished = true;
}

void desktop_shutdown()
{
    Engine& engine = shell_engine();
    startup_finished = false;
    exit_waiting = false;
    waiting_hand_over.clear();
    // The play thread has to be joined before the device it may be writing to is shut down.
    stop_playing();
    wave_out_shutdown(engine);
    player.list_finished_posted = 0;   // nothing is left to finish
    if (engine.control_interface != nullptr)
        engine.control_interface->close();
}

bool can_take_drop() { return startup_finished && window_busy == 0 && player.list_finished_posted == 0; }

void hand_over_files(std::vector<std::string> paths)
{
    if (!paths.empty())
        waiting_hand_over = std::move(paths);
}

void request_exit() { exit_waiting = true; }

bool exit_requested() { return exit_waiting; }

bool requests_waiting() { return exit_waiting || !waiting_hand_over.empty(); }

void take_waiting_requests()
{
    if (!can_take_drop())
        return;
    if (exit_waiting) {
        // Cleared before the command runs, because stopping a song handles window events and the
        // same request must not be found twice. An exit also discards files still waiting.
        exit_waiting = false;
        waiting_hand_over.clear();
        on_command(CMD_EXIT, 0);
    } else if (!waiting_hand_over.empty()) {
        // Moved to a local because drop_files handles events while it waits: a hand-over arriving
        // then fills waiting_hand_over and leaves the list in use alone.
        const std::vector<std::string> paths = std::move(waiting_hand_over);
        waiting_hand_over.clear();
        drop_files(paths);
    }
}

bool song_playing() { return shell_engine().playing != 0; }

bool song_paused() { return song_playing() && player.paused != 0; }

// Play on a song already playing, or pause with nothing to pause, returns false. Cases that leave
// by break go on to start the list.
bool media_command(int32_t command)
{
    const bool playing = shell_engine().playing != 0;
    switch (command) {
    case MEDIA_PLAY_PAUSE:
        if (!playing)
            break;
        toggle_pause();
        return true;
    case MEDIA_PLAY:
        if (playing && !song_paused())
            return false;
        if (playing) {
            toggle_pause();
            return true;
        }
        break;
    case MEDIA_PAUSE:
        if (!playing || song_paused())
            return false;
        toggle_pause();
        return true;
    case MEDIA_STOP: on_command(CMD_STOP, 1); return true;
    case MEDIA_NEXT: on_command(CMD_NEXT, 1); return true;
    case MEDIA_PREVIOUS: on_command(CMD_PREVIOUS, 1); return true;
    default: return false;
    }
    // Nothing plays: the list starts from its current entry.
    if (player.play_count == 0)
        return false;
    on_command(CMD_PLAY, 1);
    return true;
}

// Expects a command from CMD_DRIVER_FIRST up to, but not including, driver_command_end, as
// on_command ensures; 152 selects entry 2.
void select_output_driver(int32_t command)
{
    Engine& engine = shell_engine();
    const int32_t index = command - CMD_DRIVER_FIRST;
    set_current_output(engine, engine.output_drivers[index]);
    if (shell_view != nullptr)
        shell_view->check_driver(shell_view->context, index);
}

void on_command(int32_t command, int32_t notification)
{
    Engine& engine = shell_engine();
    switch (command) {
    case CMD_OPEN: open_files(); break;
    case CMD_EXIT:
        stop_playing();
        if (shell_view != nullptr)
            shell_view->close_main_window(shell_view->context);
        break;
    case CMD_GENERAL_SETUP:
    case CMD_OUTPUT_OPTIONS:
    case CMD_ABOUT:
        if (shell_view != nullptr) {
            // Marks the window busy while the dialog is up, so can_take_drop refuses and
            // hand-overs wait.
            const WindowBusy dialog;
            shell_view->run_dialog(shell_view->context, command == CMD_GENERAL_SETUP ? DIALOG_GENERAL
                                                        : command == CMD_OUTPUT_OPTIONS ? DIALOG_OUTPUT
                                                                                        : DIALOG_ABOUT);
        }
        break;
    case CMD_LIST_FINISHED: finish_play_list(); break;
    case CMD_PREVIOUS: previous_file(); break;
    case CMD_STOP: stop_playing(); break;
    case CMD_PLAY: start_playing(); break;
    case CMD_PAUSE: toggle_pause(); break;
    case CMD_NEXT: next_file(); break;
    default: break;
    }
    // Only a menu command can switch drivers, and only while nothing plays: run_play_list goes
    // through current_output from open to close, and a switch in between would close another
    // driver than the one opened.
    if (engine.playing == 0 && notification == 0 && command >= CMD_DRIVER_FIRST && command < driver_command_end)
        select_output_driver(command);
}
