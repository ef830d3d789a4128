// The play list, the play thread that renders it file by file into the current
// output driver, and the commands the window gives it. All run on the window thread,
// except run_play_list, the play thread's body.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

void free_play_list(std::vector<std::string>& list);
// Stops playing, then replaces the list from the open-file dialog (empty on cancel).
void open_files();
// Stops playing, replaces the list with the dropped (or given) paths and plays them.
void drop_files(const std::vector<std::string>& paths);
void start_playing();
void stop_playing();
void finish_play_list();   // command 110
void toggle_pause();
void previous_file();
void next_file();
void request_forward();
void request_rewind();
void change_volume();
void run_play_list();

// Waits for the play thread for up to `milliseconds` while the window thread handles
// its events; returns early once nothing plays.
void wait_for_play_thread(int32_t milliseconds);
// The window thread's sleep that keeps handling events.
void wait_handling_events(int32_t milliseconds);
// Holds the play thread at its next command poll, handling events while it gets
// there, so that the window thread may use what the song reads: false when nothing
// plays (nothing to release). The song goes on at release_play_thread.
bool hold_play_thread();
void release_play_thread();
