// The desktop program in-process on the offscreen platform: a main window started as
// the program starts it, in a temporary directory of its own (INI file, patch set,
// songs, TMPDIR for the single-instance socket, HOME, XDG_CONFIG_HOME).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/single_instance.h"
#include "tests/support/temp_dir.h"

struct BoxRecord {
    int32_t owner;
    std::string caption, text;
};
extern std::vector<BoxRecord> gui_boxes;

class Gui : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A song of `seconds` with a few notes on the piano and the pad.
    std::string song(const std::string& name, int32_t seconds);
    std::string wav(const std::string& name) const { return out_ + "/" + name; }
    void choose_driver(int32_t index);
    // Skips the test while the wave-out driver cannot open its device.
    bool realtime_driver_available();
    // Handles events until `condition` holds, for at most `seconds`.
    bool wait_until(const std::function<bool()>& condition, double seconds = 20);
    void handle_events(int32_t milliseconds);
    // Pauses the song from the play thread once its time display reaches `seconds`: a
    // state that lasts, however fast the render runs. Wait for play_thread_waiting().
    void pause_at(int32_t seconds);
    // Every position the play thread reports from now on, in samples, in order.
    void record_times();
    std::vector<int32_t> reported_times();
    // Runs `action` once the next modal dialog is up, then leaves it to the caller's exec.
    void when_modal(const std::function<void(QWidget*)>& action);

    TempDir dir_;
    std::string out_, patches_, ini_, exe_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<InstanceServer> server_;
};
