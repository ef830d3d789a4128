// The desktop program's main window: menu, two sliders, the toolbar with its status
// line, the message window; it implements the shell's view.
#pragma once
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "app/shell_view.h"

class MediaPlayerService;
class QAction;
class QPlainTextEdit;
class QSocketNotifier;
class QSlider;
class QTimer;
class QToolButton;
class QWidget;

class MainWindow : public QMainWindow {
public:
    MainWindow();
    ~MainWindow() override;

    const ShellView* view() const { return &view_; }
    QPlainTextEdit* message_window() const { return message_window_; }
    QSlider* position_slider() const { return position_; }
    QSlider* volume_slider() const { return volume_; }
    QToolButton* button(int32_t command) const;   // 501..507
    QAction* menu_action(int32_t command) const;  // 101..151
    QWidget* toolbar() const { return toolbar_; }
    QString status_text() const { return status_text_; }
    // Runs a dialog modally, as the Setup and Help menus do.
    void run_dialog(int32_t dialog);
    // Takes files as a drop does, at once.
    void take_files(const QStringList& files);
    // A later start's request: the window comes to the front; its files (if any) are
    // taken as a drop once one would be.
    void hand_over(const std::vector<std::string>& files);
    // SIGINT, SIGTERM and SIGHUP: Exit once the window can take it; boxes and dialogs
    // in the way are closed as if cancelled.
    void watch_stop_signals();
    void exit_on_signal();
    // Takes a waiting hand-over or exit if the window can, else looks again shortly.
    void take_waiting();
    // A media key, the space bar or the desktop's media controls (MediaCommand).
    void media(int32_t command);
    // Whether the desktop's media controls reach the program (a session bus is there).
    bool media_controls_registered() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_menu();
    void build_toolbar(QWidget* area);
    void build_sliders(QWidget* area);
    void build_shortcuts();
    void media_state_changed();
    void check_driver(int32_t index);
    void set_topmost(bool on);
    void set_status(const QString& text);
    void start_held_skip(QToolButton* button);

    ShellView view_;
    QPlainTextEdit* message_window_ = nullptr;
    QSlider* position_ = nullptr;
    QSlider* volume_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QToolButton* buttons_[7] = {};
    QAction* actions_[8] = {};   // Open, Exit, General, Output, About, driver 0, driver 1
    MediaPlayerService* media_player_ = nullptr;
    QTimer* held_skip_ = nullptr;
    QTimer* waiting_ = nullptr;   // looks for the moment to take a hand-over or an exit
    QSocketNotifier* stop_notifier_ = nullptr;
    QToolButton* held_button_ = nullptr;
    QString status_text_;
    int32_t shown_position_ = 0;   // where the time display put the position slider
    int32_t checked_driver_ = 0;
    bool closing_ = false;
};
