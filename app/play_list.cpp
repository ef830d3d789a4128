/*
 * Plays the list on a thread of its own while the window thread starts, stops and steers it.
 * start_playing sets engine.playing and launches the thread; run_play_list renders song after song
 * and clears the flag as its last act. In between, the window thread leaves requests in
 * player.pending_command, a single slot where a newer request replaces an older one. The window
 * thread joins the ended thread before starting another, and replaces the list only after playing
 * has stopped. Its waits keep handling window events, so other commands can run inside them.
 */
#include "app/play_list.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "app/settings.h"
#include "app/setup_dialogs.h"
#include "app/shell_engine.h"
#include "app/shell_view.h"
#include "app/status_display.h"
#include "engine/render.h"
#include "output/drivers.h"
#include "output/wav_driver.h"
#include "platform/messages.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/output_driver.h"

namespace {

// The slider's position, at least 1.
int32_t slider_volume()
{
    // Without a window the volume is 1, and a slider at 0 also gives 1.
    const int32_t position = shell_view != nullptr ? shell_view->volume_position(shell_view->context) : 1;
    return position < 1 ? 1 : position;
}

// Best effort: an unprivileged process may not raise its priority, which is ignored.
void raise_priority()
{
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5);
}

void thread_body()
{
    // Has to be called on the play thread itself, since it raises the priority of the calling
    // thread's id.
    raise_priority();
    run_play_list();
}

// The handle of an ended play thread is closed, the time line reset.
void clean_up_after_thread()
{
    // A leftover stop would otherwise still be pending once nothing plays.
    player.pending_command = CC_NONE;
    if (player.play_thread.joinable())
        player.play_thread.join();
    // Comes after the join because run_play_list applies the deferred setup too, and the two
    // threads must not do so at once.
    apply_deferred_setup();
    player.elapsed_minutes = 0;
    player.elapsed_seconds = 0;
    draw_time_display();
}

}  // namespace

// Waits out the full time even if playing ends sooner; wait_for_play_thread is the one that
// returns early.
void wait_handling_events(int32_t milliseconds)
{
    const WindowBusy waiting;   // a hand-over arriving meanwhile waits for the operation's end
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (shell_view != nullptr)
            shell_view->process_events(shell_view->context, 1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Can return with the song still playing once the time is up, so callers test engine.playing again
// in a loop.
void wait_for_play_thread(int32_t milliseconds)
{
    Engine& engine = shell_engine();
    const WindowBusy waiting;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (engine.playing != 0 && std::chrono::steady_clock::now() < end) {
        if (shell_view != nullptr)
            shell_view->process_events(shell_view->context, 1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// False means nothing played and no hold was set. True means the hold is set and stays so until
// release_play_thread, even if the thread ended during the wait.
bool hold_play_thread()
{
    Engine& engine = shell_engine();
    if (engine.playing == 0)
        return false;
    set_play_thread_hold(true);
    const WindowBusy waiting;
    // There is no time limit here. The test of engine.playing lets the loop end when the thread
    // finishes its list instead of reaching the hold.
    while (engine.playing != 0 && !play_thread_waiting()) {
        if (shell_view != nullptr)
            shell_view->process_events(shell_view->context, 1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void release_play_thread() { set_play_thread_hold(false); }

// Clearing alone keeps the capacity, so the second call asks for it back. play_count is separate,
// and callers must set it themselves. No song may be playing, as run_play_list holds a reference
// into the list.
void free_play_list(std::vector<std::string>& list)
{
    list.clear();
    list.shrink_to_fit();
}

// Needs a list that is not empty and a play_index inside it, which start_playing checks for by
// play_count.
void run_play_list()
{
    Engine& engine = shell_engine();
    int32_t result = CC_NONE;
    for (;;) {
        apply_deferred_setup();   // between two songs: the dialog's new configuration
        player.elapsed_seconds = 1;
        engine.control_interface->show_total_time(0);
        const std::string& path = player.play_list[static_cast<size_t>(player.play_index)];
        set_wav_file_name(engine, path.c_str(), output_path);
        if (engine.current_output->open(engine) < 0) {
            error_box("Unable to play midi file");
            break;
        }
        begin_missing_report();
        result = render_file(engine, path.c_str());
        report_missing_instruments();   // a song that ended before its first time report
        engine.current_output->close(engine);
        // The device was lost in the song (its lines are on the message window): told
        // as a device that cannot be opened, and nothing more is played.
        if (engine.current_output == &engine.wave_out_driver && wave_out_lost(engine) != 0) {
            error_box("Unable to play midi file");
            break;
        }
        if (result == CC_ERROR || result == CC_NONE || result == CC_NEXT || result == CC_END_OF_SONG) {
            // An unreadable song is skipped like a finished one. With three songs, ending index 1
            // moves on to 2; ending index 2 keeps it at 2 and leaves the loop, so the last song
            // stays selected.
            if (player.play_index + 1 >= player.play_count) {
                player.play_index = player.play_count - 1;
                break;
            }
            ++player.play_index;
        } else if (result == CC_STOP) {
            break;
        } else if (result == CC_BACK || result == CC_PREVIOUS) {
            // At index 0 the first song simply starts again.
            if (player.play_index > 0)
                --player.play_index;
        }
    }
    if (result == CC_END_OF_SONG && shell_view != nullptr) {
        // Set before posting, since the window thread may take the message at once and clear the
        // flag in finish_play_list; set afterwards, it would stay 1 and block drops.
        player.list_finished_posted = 1;
        shell_view->post_list_finished(shell_view->context);
    }
    // Must remain the last step: once this is 0 the window thread may join this thread, replace
    // the list or start a new one.
    engine.playing = 0;
}

// Does nothing but redraw the time when a song already plays or the list is empty.
void start_playing()
{
    Engine& engine = shell_engine();
    if (engine.playing == 0) {
        player.pending_command = CC_NONE;
        if (player.play_count != 0) {
            if (player.play_thread.joinable())
                player.play_thread.join();   // one that ended by itself
            // Set before the thread exists, because a thread that ended quickly would clear the
            // flag first and this line would then leave it set with nothing playing.
            engine.playing = 1;
            const int32_t volume = slider_volume();
            player.current_volume = volume;
            engine.output_level_percent = volume;
            // The level was just set from the slider, so no change is left to apply.
            player.volume_change = 0;
            try {
                player.play_thread = std::thread(thread_body);
            } catch (const std::system_error&) {
                // No thread is there to clear the flag, and stop_playing would loop on it forever.
                engine.playing = 0;
                error_box("Unable to play midi file");
            }
        }
    }
    draw_time_display();
}

void stop_playing()
{
    Engine& engine = shell_engine();
    // The stop is written again on each round, since events handled during the wait may put
    // another command, such as next, in its place.
    while (engine.playing != 0) {
        // The stop first: the poll that the released thread wakes into must find it.
        player.pending_command = CC_STOP;
        if (player.paused != 0) {
            if (shell_view != nullptr)
                shell_view->release_pause_button(shell_view->context);
            set_paused(false);
        }
        wait_for_play_thread(100);
    }
    // Runs even when nothing was playing, which joins a thread that reached the end of its list by
    // itself.
    clean_up_after_thread();
}

void finish_play_list()
{
    Engine& engine = shell_engine();
    // The message is posted shortly before the play thread clears engine.playing, so it can arrive
    // while the flag is still set.
    while (engine.playing != 0)
        wait_for_play_thread(100);
    player.list_finished_posted = 0;
    clean_up_after_thread();
}

void toggle_pause()
{
    Engine& engine = shell_engine();
    if (engine.playing == 0)
        return;
    set_paused(player.paused == 0);
    draw_time_display();
}

void previous_file()
{
    Engine& engine = shell_engine();
    if (engine.playing != 0) {
        // While a song plays the index belongs to the play thread, which moves it when the song
        // ends with this command. With nothing playing, the selection moves here directly.
        player.pending_command = CC_PREVIOUS;
    } else {
        player.pending_command = CC_NONE;
        if (player.play_index > 0)
            --player.play_index;
        update_title();
    }
    draw_time_display();
}

void next_file()
{
    Engine& engine = shell_engine();
    if (engine.playing != 0) {
        player.pending_command = CC_NEXT;
    } else {
        player.pending_command = CC_NONE;
        // In a list of three, index 2 stays at 2. An empty list compares 0 with -1 and stays put
        // too.
        if (player.play_index < player.play_count - 1)
            ++player.play_index;
        update_title();
    }
    draw_time_display();
}

void request_forward()
{
    Engine& engine = shell_engine();
    if (engine.playing != 0)
        player.pending_command = CC_FORWARD;
}

void request_rewind()
{
    Engine& engine = shell_engine();
    if (engine.playing != 0)
        player.pending_command = CC_REWIND;
}

void change_volume()
{
    // A slider at 70 against a current volume of 100 gives -30. The change is stored before the
    // command, so a play thread that finds CC_VOLUME has the amount ready.
    const int32_t change = slider_volume() - player.current_volume;
    player.volume_change = change;
    if (change != 0)
        player.pending_command = CC_VOLUME;
}

void open_files()
{
    Engine& engine = shell_engine();
    if (engine.playing != 0) {
        stop_playing();
        wait_handling_events(250);
    }
    // The old list goes before the dialog opens, so cancelling leaves an empty list and
    // start_playing then has nothing to play.
    free_play_list(player.play_list);
    player.play_count = 0;
    std::vector<std::string> chosen;
    bool picked = false;
    if (shell_view != nullptr) {
        const WindowBusy dialog;
        picked = shell_view->choose_files(shell_view->context, &chosen);
    }
    // Whatever started while the dialog was up ends before its list is replaced.
    if (engine.playing != 0)
        stop_playing();
    if (picked && !chosen.empty()) {
        player.play_list = std::move(chosen);
        player.play_count = static_cast<int32_t>(player.play_list.size());
    }
    player.play_index = 0;
    update_title();
    draw_time_display();
}

// The paths must not be player.play_list itself, which is emptied before they are copied. Dropping
// no files still empties the list, and nothing starts.
void drop_files(const std::vector<std::string>& paths)
{
    Engine& engine = shell_engine();
    if (engine.playing != 0) {
        stop_playing();
        wait_handling_events(500);
        draw_time_display();
        wait_handling_events(500);
    }
    // Events handled in the two waits above may have started playing again.
    if (engine.playing != 0)
        stop_playing();   // the list is replaced only after playing has stopped
    free_play_list(player.play_list);
    player.play_count = static_cast<int32_t>(paths.size());
    if (paths.empty())
        return;
    player.play_list = paths;
    player.play_index = 0;
    update_title();
    draw_time_display();
    start_playing();
}
