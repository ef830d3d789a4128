// A ShellView for the shell's logic tests: records every call under a lock, and can
// hold the play thread at each song's total time (a synchronous call into the window)
// until the "window thread" handles its events or the test releases it.
#pragma once
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_view.h"

struct FakeBox {
    int32_t owner;
    std::string caption, text;
};

class FakeView {
public:
    FakeView();
    const ShellView* view() const { return &view_; }

    // Recorded, read under lock() or after the play thread has ended.
    std::mutex& lock() { return mutex_; }
    std::vector<std::string> titles, status_lines, messages;
    std::vector<std::pair<int32_t, int32_t>> ranges;   // maximum, tick frequency
    std::vector<int32_t> positions;
    std::vector<FakeBox> boxes;
    std::vector<int32_t> dialogs, checked_drivers;
    int32_t volume_slider = 70;
    int32_t list_finished = 0, pause_released = 0, message_window_shown = 0, topmost = 0, closed = 0;
    bool choose_result = false;
    std::vector<std::string> chosen_files;
    // Run inside the open-file dialog and inside each box, as events would arrive while
    // they are up (no lock held).
    std::function<void()> while_choosing, while_box_up;

    // Holding boxes: each box waits, on its own thread, until the test answers it.
    void hold_boxes(bool on);
    void wait_for_box(size_t count);   // until `boxes` holds that many
    void answer_box();                 // closes every box asked for so far

    // Holding: each show_total_time of a song (maximum > 0) waits until released.
    void hold_songs(bool on);
    void wait_for_song(int32_t arrivals);   // until that many songs have arrived
    void release();                          // lets every arrived song go on
    int32_t arrived();
    std::string last_title();
    std::string last_status();
    int32_t finished();

private:
    static FakeView& of(void* context) { return *static_cast<FakeView*>(context); }
    ShellView view_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int32_t arrived_ = 0, released_ = 0;
    bool holding_boxes_ = false;
    size_t asked_ = 0, answered_ = 0;   // boxes since the start; `boxes` may be cleared
};

// Polls `condition` for up to ten seconds while "handling events".
bool eventually(const std::function<bool()>& condition);
