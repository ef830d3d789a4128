/*
 * Stands in for the shell's window: a table of callbacks writes what the shell asks for into plain
 * fields that a test reads back. One mutex guards the records and the counters, and one condition
 * variable serves both the song gate and the box gate, so every wait rechecks its own predicate. A
 * held call takes a number and sleeps until the test raises the released or answered count to it.
 */
#include "tests/app/fake_view.h"

#include <chrono>
#include <thread>

FakeView::FakeView()
{
    // The table carries this object's address as its context, so the view must outlive every
    // thread that still calls through it.
    view_ = ShellView{
        .context = this,
        .set_title = [](void* c, const char* t) { std::lock_guard l(of(c).mutex_); of(c).titles.emplace_back(t); },
        .show_status_line = [](void* c, const char* t) { std::lock_guard l(of(c).mutex_); of(c).status_lines.emplace_back(t); },
        .set_position_range =
            [](void* c, int32_t maximum, int32_t ticks) {
                FakeView& v = of(c);
                std::unique_lock l(v.mutex_);
                v.ranges.emplace_back(maximum, ticks);
                // A range with maximum 0 is recorded but never held, so it doesn't count as an
                // arrival.
                if (v.holding_ && maximum > 0) {
                    // With two songs arrived, release() sets released_ to 2 and frees both; the
                    // next takes number 3 and waits again.
                    const int32_t me = ++v.arrived_;
                    v.changed_.notify_all();
                    // The wait gives up the mutex while it sleeps, which lets the test read the
                    // records and call release().
                    v.changed_.wait(l, [&] { return v.released_ >= me || !v.holding_; });
                }
            },
        .set_position = [](void* c, int32_t s) { std::lock_guard l(of(c).mutex_); of(c).positions.push_back(s); },
        .volume_position = [](void* c) { std::lock_guard l(of(c).mutex_); return of(c).volume_slider; },
        .set_volume_position = [](void* c, int32_t p) { std::lock_guard l(of(c).mutex_); of(c).volume_slider = p; },
        .release_pause_button = [](void* c) { std::lock_guard l(of(c).mutex_); ++of(c).pause_released; },
        .post_list_finished = [](void* c) { std::lock_guard l(of(c).mutex_); ++of(c).list_finished; },
        .append_message = [](void* c, const char* t) { std::lock_guard l(of(c).mutex_); of(c).messages.emplace_back(t); },
        .show_message_window = [](void* c, bool s) { std::lock_guard l(of(c).mutex_); of(c).message_window_shown = s; },
        .set_topmost = [](void* c, bool on) { std::lock_guard l(of(c).mutex_); of(c).topmost = on; },
        .check_driver = [](void* c, int32_t i) { std::lock_guard l(of(c).mutex_); of(c).checked_drivers.push_back(i); },
        .message_box =
            [](void* c, int32_t owner, const char* caption, const char* text) {
                FakeView& v = of(c);
                std::function<void()> up;
                {
                    std::unique_lock l(v.mutex_);
                    v.boxes.push_back({owner, caption, text});
                    // Counted even when boxes aren't held, and separately from `boxes`, so
                    // clearing that list can't disturb the numbering.
                    const size_t me = ++v.asked_;
                    v.changed_.notify_all();
                    v.changed_.wait(l, [&] { return v.answered_ >= me || !v.holding_boxes_; });
                    // Copied under the lock but run after it is dropped: the hook may call back
                    // into the view, and the mutex isn't recursive.
                    up = v.while_box_up;
                }
                if (up)
                    up();
            },
        // The window thread handles its events: a held song goes on.
        .process_events =
            [](void* c, int32_t ms) {
                // Takes the mutex itself, so it must be called with none held.
                of(c).release();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            },
        .choose_files =
            [](void* c, std::vector<std::string>* files) {
                // Runs before the result is read, so the hook can still change what the dialog
                // returns.
                if (of(c).while_choosing)
                    of(c).while_choosing();
                std::lock_guard l(of(c).mutex_);
                *files = of(c).chosen_files;
                return of(c).choose_result;
            },
        .run_dialog = [](void* c, int32_t d) { std::lock_guard l(of(c).mutex_); of(c).dialogs.push_back(d); },
        .close_main_window = [](void* c) { std::lock_guard l(of(c).mutex_); ++of(c).closed; },
    };
}

void FakeView::hold_songs(bool on)
{
    std::lock_guard l(mutex_);
    holding_ = on;
    changed_.notify_all();
}

void FakeView::wait_for_song(int32_t arrivals)
{
    std::unique_lock l(mutex_);
    // A timeout returns just as success does; check arrived() to tell them apart.
    changed_.wait_for(l, std::chrono::seconds(60), [&] { return arrived_ >= arrivals; });
}

void FakeView::release()
{
    std::lock_guard l(mutex_);
    // Frees only songs already waiting; a release with none arrived isn't saved for the next.
    released_ = arrived_;
    changed_.notify_all();
}

void FakeView::hold_boxes(bool on)
{
    std::lock_guard l(mutex_);
    holding_boxes_ = on;
    changed_.notify_all();
}

void FakeView::wait_for_box(size_t count)
{
    std::unique_lock l(mutex_);
    // Counts the recorded boxes, so clearing `boxes` starts this count afresh.
    changed_.wait_for(l, std::chrono::seconds(60), [&] { return boxes.size() >= count; });
}

void FakeView::answer_box()
{
    std::lock_guard l(mutex_);
    answered_ = asked_;
    changed_.notify_all();
}

int32_t FakeView::arrived()
{
    std::lock_guard l(mutex_);
    return arrived_;
}

std::string FakeView::last_title()
{
    std::lock_guard l(mutex_);
    return titles.empty() ? std::string() : titles.back();
}

std::string FakeView::last_status()
{
    std::lock_guard l(mutex_);
    return status_lines.empty() ? std::string() : status_lines.back();
}

int32_t FakeView::finished()
{
    std::lock_guard l(mutex_);
    return list_finished;
}

bool eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so it runs at least once, and without the
    // view's lock, so it may call the locking getters.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
