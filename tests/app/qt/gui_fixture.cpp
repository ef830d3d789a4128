/*
 * Starts a real main window with its instance server for each test, and afterwards undoes the
 * process-wide state it touched. SetUp redirects the environment before the window exists;
 * TearDown restores it last. The song position reaches the tests through a function put in place
 * of the engine's time display: it runs on the play thread, notes the position, calls the display
 * it replaced and can pause the song. The waiting helpers run the Qt event loop, since the window
 * and the test share one thread.
 */
#include "tests/app/qt/gui_fixture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "app/main_commands.h"
#include "app/play_list.h"
#include "app/status_display.h"
#include "instruments/patch_config.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/support/bank_tables.h"
#include "tests/support/midi_writer.h"
#include "tests/support/test_engine.h"
#include "tests/support/test_patch_set.h"

std::vector<BoxRecord> gui_boxes;

namespace {

// Returns at once instead of waiting for an answer, so the code that raises a box carries on. The
// strings are copied into the record.
void record_box(MessageBoxOwner owner, const char* caption, const char* text)
{
    gui_boxes.push_back({owner, caption, text});
}

// Written by the test and read on the play thread, hence atomic; 0 means no pause is wanted.
std::atomic<int32_t> pause_second{0};
// The display function that was replaced. Non-null also means that the replacement is installed.
void (*shown_time)(int32_t samples) = nullptr;
std::mutex times_mutex;
std::vector<int32_t> times;

void show_time_then_pause(int32_t samples)
{
    {
        std::lock_guard lock(times_mutex);
        times.push_back(samples);
    }
    shown_time(samples);
    // Read after the real display has handled this report. With pause_at(5), 0 minutes and 5
    // seconds gives 5 >= 5 and pauses; the target is then zeroed, so a resumed song is not paused
    // again.
    const int32_t second = pause_second.load();
    if (second > 0 && 60 * player.elapsed_minutes + player.elapsed_seconds >= second) {
        pause_second = 0;
    {
        std::lock_guard lock(times_mutex);
        times.clear();
    }
        set_paused(true);
    }
}

}  // namespace

namespace {

// The variables each test points into its own directory, put back afterwards so that
// the next test of the same process can make its directory.
const char* const OWN_VARIABLES[] = {"TMPDIR", "HOME", "XDG_CONFIG_HOME", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"};
// nullopt marks a variable that was not set, which differs from one set to an empty value.
std::vector<std::pair<std::string, std::optional<std::string>>> saved_variables;

}  // namespace

void Gui::SetUp()
{
    saved_variables.clear();
    for (const char* name : OWN_VARIABLES) {
        const char* value = std::getenv(name);
        saved_variables.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const char* sub : {"bin", "out", "patches", "tmp", "home", "config"})
        std::filesystem::create_directories(dir_.file(sub));
    ::setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
    ::setenv("HOME", dir_.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", dir_.file("disk.raw").c_str(), 1);
    out_ = dir_.file("out");
    patches_ = dir_.file("patches");
    write_test_patch_set(patches_);
    ini_ = dir_.write("bin/Orvastel.ini",
                      "[Orvastel]\nPatchPath=" + patches_ + "\nPatchConfig=test.cfg\nOutputPath=" + out_ +
                          "\nVolume=70\n[winaudio]\nPlayRate=22050\n[waveout]\nPlayRate=22050\nStereo=1\n"
                          "16Bit=1\nEnvelopeRate=1225\nPolyphony=16\n");
    exe_ = dir_.file("bin/orvastel");
    gui_boxes.clear();

    window_ = std::make_unique<MainWindow>();
    server_ = std::make_unique<InstanceServer>(
        [](void* context, const std::vector<std::string>& files) { static_cast<MainWindow*>(context)->hand_over(files); },
        window_.get());
    window_->show();
    desktop_startup(window_->view(), exe_.c_str());
    // Installed after the startup, so gui_boxes holds only what is raised from here on.
    set_message_box_hook(record_box);
    handle_events(10);
}

void Gui::TearDown()
{
    if (shown_time != nullptr) {
        engine.control_interface->show_current_time = shown_time;
        shown_time = nullptr;
    }
    pause_second = 0;
    window_->close();
    desktop_shutdown();
    handle_events(10);
    // The server goes first because its callback holds a plain pointer to the window.
    server_.reset();
    window_.reset();
    shell_view = nullptr;
    set_message_box_hook(nullptr);
    free_play_list(player.play_list);
    player.play_count = 0;
    player.play_index = 0;
    reset_bank_tables();
    for (const auto& [name, value] : saved_variables) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

std::string Gui::song(const std::string& name, int32_t seconds)
{
    MidiTrack track;
    track.program(0, 1, 1);
    // Each round takes 180 + 12 = 192 ticks. At 96 ticks a quarter and MIDI's default tempo of
    // 120, that is two quarters, or one second.
    for (int32_t s = 0; s < seconds; ++s) {
        track.note_on(s == 0 ? 0 : 0, 0, 60 + (s % 5) * 2, 100);
        track.note_on(0, 1, 48 + (s % 3), 80);
        track.note_off(180, 0, 60 + (s % 5) * 2);
        track.note_off(12, 1, 48 + (s % 3));
    }
    track.end();
    return dir_.write(name, midi_file(0, 96, {track}));
}

void Gui::choose_driver(int32_t index)
{
    window_->menu_action(CMD_DRIVER_FIRST + index)->trigger();
}

bool Gui::realtime_driver_available()
{
    // Closed again at once, leaving the device free for the song. This only answers; the caller
    // does the skipping.
    if (engine.wave_out_driver.open(engine) < 0)
        return false;
    engine.wave_out_driver.close(engine);
    return true;
}

void Gui::handle_events(int32_t milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is tested before the clock, so one that already holds succeeds without handling
// any event.
bool Gui::wait_until(const std::function<bool()>& condition, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        handle_events(2);
    }
    return true;
}

void Gui::pause_at(int32_t seconds)
{
    record_times();
    pause_second = seconds;
}

void Gui::record_times()
{
    // A second call must not save the replacement as the original, or it would call itself without
    // end.
    if (shown_time == nullptr) {
        shown_time = engine.control_interface->show_current_time;
        engine.control_interface->show_current_time = show_time_then_pause;
    }
}

std::vector<int32_t> Gui::reported_times()
{
    std::lock_guard lock(times_mutex);
    return times;
}

void Gui::when_modal(const std::function<void(QWidget*)>& action)
{
    // A dialog's exec() blocks the caller, so the action has to come from a timer that the
    // dialog's own event loop serves.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, action] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before the action runs: an action that handles events itself would otherwise
            // be started again by the next tick.
            poll->stop();
            poll->deleteLater();
            action(modal);
        }
    });
    poll->start(5);
}
