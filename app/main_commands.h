// The desktop program's start-up and the commands of its menu and toolbar, apart
// from the window system.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell_view.h"

enum WindowCommand : int32_t {
    CMD_OPEN = 101,
    CMD_EXIT = 102,
    CMD_GENERAL_SETUP = 104,
    CMD_OUTPUT_OPTIONS = 105,
    CMD_ABOUT = 107,
    CMD_LIST_FINISHED = 110,
    CMD_DRIVER_FIRST = 150,   // + i selects entry i of the driver list
    CMD_PREVIOUS = 501,
    CMD_SKIP_BACK = 502,
    CMD_STOP = 503,
    CMD_PLAY = 504,
    CMD_PAUSE = 505,
    CMD_SKIP_FORWARD = 506,
    CMD_NEXT = 507,
};

inline constexpr int32_t DIALOG_ABOUT = 300;
inline constexpr int32_t DIALOG_GENERAL = 301;
inline constexpr int32_t DIALOG_OUTPUT = 302;

extern int32_t driver_command_end;   // one past the last driver command

// (second × millisecond + 1) mod 64 of the UTC clock: one of 64 sequences.
uint32_t clock_seed();

// Everything of the start-up after the single-instance check and the window's
// creation: the control interface, the settings (their window steps reach `view`),
// the title, the seed and the check mark on the first driver.
// `program_path` is where the program is (null: the running executable).
void desktop_startup(const ShellView* view, const char* program_path = nullptr);
// After the window has closed: stops playing and closes the control interface.
void desktop_shutdown();

// Whether a drop is taken now: start-up has finished, no modal box or dialog is up
// (or asked for by the play thread), no operation of the window waits, and no
// command 110 waits to be taken.
bool can_take_drop();
// Files handed over by a later start (or the program's own command line): taken as a
// drop at the first moment one would be; a newer hand-over replaces a waiting one,
// and one without files (a start that only raises the window) changes nothing.
void hand_over_files(std::vector<std::string> paths);
// A stop signal: Exit, at the first moment a drop would be taken.
void request_exit();
bool exit_requested();
// Takes what waits (an exit before a hand-over) if a drop would be taken now; the
// window calls it until nothing waits.
void take_waiting_requests();
bool requests_waiting();

// What the keyboard's media keys and the desktop's media controls ask for.
enum MediaCommand : int32_t {
    MEDIA_PLAY_PAUSE = 0,   // pause or resume a song; play the list when nothing plays
    MEDIA_PLAY = 1,         // resume a paused song, or play the list
    MEDIA_PAUSE = 2,        // pause a song that plays; nothing else
    MEDIA_STOP = 3,
    MEDIA_NEXT = 4,
    MEDIA_PREVIOUS = 5,
};
// Acts as the toolbar button would; false when the command changes nothing here.
bool media_command(int32_t command);
// Whether a play thread runs, and whether its song is held by the pause button.
bool song_playing();
bool song_paused();

void select_output_driver(int32_t command);
// A menu command (notification 0) or a toolbar button (1).
void on_command(int32_t command, int32_t notification);
