// The narrow interface through which the shell's logic reaches the window: the Qt
// main window implements it, tests implement it with a recording fake. Each
// operation gets the view's own `context`. Unless said otherwise an operation may be
// called from the play thread and must not wait for the window thread (queue it).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ShellView {
    void* context;
    void (*set_title)(void* context, const char* title);
    // The status line on the toolbar: the time display or a status text.
    void (*show_status_line)(void* context, const char* text);
    void (*set_position_range)(void* context, int32_t maximum, int32_t tick_frequency);
    void (*set_position)(void* context, int32_t seconds);
    // The output-level slider: read on the window thread only; set at start-up.
    int32_t (*volume_position)(void* context);
    void (*set_volume_position)(void* context, int32_t position);
    void (*release_pause_button)(void* context);           // window thread
    void (*post_list_finished)(void* context);             // command 110, for the window thread
    void (*append_message)(void* context, const char* line);
    void (*show_message_window)(void* context, bool shown);
    void (*set_topmost)(void* context, bool on);           // window thread
    void (*check_driver)(void* context, int32_t index);    // the Output menu's check mark
    // Modal; blocks the calling thread (either one) until the user closes it.
    void (*message_box)(void* context, int32_t owner, const char* caption, const char* text);
    // The window thread's wait: handles its events for about `milliseconds`.
    void (*process_events)(void* context, int32_t milliseconds);
    // The open-file dialog: false on cancel, else the chosen full paths.
    bool (*choose_files)(void* context, std::vector<std::string>* files);
    void (*run_dialog)(void* context, int32_t dialog);      // 300, 301 or 302, modally
    void (*close_main_window)(void* context);
};

// The view the shell draws into; null until the desktop program's start-up sets it.
extern const ShellView* shell_view;
