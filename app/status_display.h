// The desktop program's control interface and status display: the state the window
// thread and the play thread share, the title, the time line, the position slider
// and the message window's lines.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orvastel/orvastel.h"
#include "records/control_interface.h"
#include "records/instrument.h"

inline constexpr int32_t STATUS_LINE_LENGTH = 28;   // the blank time line wipes this much

// Shared by the window thread and the play thread. Whether a play thread runs is the
// engine's `playing` word (records/engine_state.h), which the wave-out driver reads too.
struct PlayerState {
    // Owned by the window thread, replaced only while nothing plays; the play thread
    // reads the entry at play_index.
    std::vector<std::string> play_list;
    std::atomic<int32_t> play_count{0};
    std::atomic<int32_t> play_index{0};
    std::atomic<int32_t> paused{0};
    std::thread play_thread;   // the last one started; joined before the next
    std::atomic<int32_t> pending_command{CC_NONE};
    std::atomic<int32_t> volume_change{0};
    std::atomic<int32_t> current_volume{0};
    std::atomic<int32_t> total_minutes{0};
    std::atomic<int32_t> total_seconds{0};
    std::atomic<int32_t> elapsed_minutes{0};
    std::atomic<int32_t> elapsed_seconds{0};
    // Command 110 is on its way: until the window has taken it, a new list must not
    // start, or 110 would wait for that list's end.
    std::atomic<int32_t> list_finished_posted{0};
};

extern PlayerState player;

// Counts what keeps the window from taking a drop now: a modal box or dialog that the
// shell has up (or that the play thread has asked for), or a wait of the window
// thread. Held for the duration of each by a WindowBusy.
extern std::atomic<int32_t> window_busy;
struct WindowBusy {
    WindowBusy() { ++window_busy; }
    ~WindowBusy() { --window_busy; }
    WindowBusy(const WindowBusy&) = delete;
    WindowBusy& operator=(const WindowBusy&) = delete;
};

// The control interface's nine operations as the desktop program implements them.
ControlInterface desktop_control_operations();

// Hooks the platform's message boxes, message line and status text to the view.
void install_display_hooks();

// The pause flag: read_command waits while it is set.
void set_paused(bool paused);
// A hold: read_command waits while it is set too, without the pause's look, so that
// the window thread can use what the play thread otherwise reads (see play_list.h).
void set_play_thread_hold(bool on);
// True while the play thread waits at its command poll, paused or held.
bool play_thread_waiting();

// Pure arithmetic, for the view and the tests.
std::string time_line_text(bool is_playing, int32_t elapsed_minutes, int32_t elapsed_seconds,
                           int32_t total_minutes, int32_t total_seconds);
int32_t tick_frequency(int32_t total_seconds);   // 5 s for every started minute
std::string title_text(const std::vector<std::string>& list, int32_t count, int32_t index);
// What the status line shows after `text` is drawn over `old` from its start.
std::string overlay_status(const std::string& old, const std::string& text);

// "bank 0 program 5 (patch did not load) -> silence": an instrument a song lacks, and
// what plays instead.
std::string missing_instrument_text(const FailedSlot& slot);
std::string missing_instrument_text(const orvastel::MissingInstrument& slot);
// The play thread, before each song: forgets the last song's missing instruments.
void begin_missing_report();
// Once a song's instruments are loaded (its first time report, or its end): one message
// line for each it lacks, "NAME: instrument missing: ..."; later calls add nothing.
void report_missing_instruments();

void update_title();
void draw_time_display();
