/*
 * Wraps the player's shell in a fixed-size Qt window. Menus, shortcuts, buttons and sliders turn
 * into shell commands, and the ShellView table filled in the constructor brings the results back
 * to the widgets. Several of its entries may be called from the play thread: they copy their text
 * and queue the widget work to the window thread. Files handed over by a second start and exits
 * asked for by a signal are recorded first, then run by take_waiting, which retries on a timer
 * while some remain. Closing stops the playing first and queues the application's quit last.
 */
#include "app/qt/main_window.h"

#include <QAbstractSlider>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSlider>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "app/main_commands.h"
#include "app/play_list.h"
#include "app/qt/dialogs.h"
#include "app/qt/glyphs.h"
#include "app/qt/media_player.h"
#include "app/settings.h"
#include "app/status_display.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"

namespace {

constexpr int AREA_WIDTH = 414;    // below the menu bar, fixed
constexpr int AREA_HEIGHT = 76;
constexpr int TOOLBAR_HEIGHT = 24;
// The seven buttons of 42 pixels end at x 294, so the text starts clear of them.
constexpr int STATUS_X = 324;      // the status line, on the toolbar
constexpr int STATUS_BASELINE = 18;

// The context must be the MainWindow pointer that the constructor stores in view_.context; the
// cast cannot check it.
MainWindow& of(void* context) { return *static_cast<MainWindow*>(context); }

bool on_window_thread() { return QThread::currentThread() == qApp->thread(); }

// Widgets are touched on the window thread only; the play thread's calls are queued.
template <typename F>
void on_window(MainWindow& window, F&& f)
{
    // On the window thread the work is done before this returns. From the play thread it runs
    // later, so f must own what it uses: callers capture a QString or a number, not the char
    // pointer they were given. With the window as context object, Qt drops calls still queued when
    // the window is destroyed.
    if (on_window_thread())
        f();
    else
        QMetaObject::invokeMethod(&window, std::forward<F>(f), Qt::QueuedConnection);
}

// A line in the shadow colour with one in the highlight colour below and right of it.
void draw_etched_line(QPainter& p, const QPalette& palette, int x1, int x2, int y)
{
    p.setPen(palette.color(QPalette::Dark));
    p.drawLine(x1, y, x2, y);
    p.setPen(palette.color(QPalette::Light));
    p.drawLine(x1 + 1, y + 1, x2 + 1, y + 1);
}

// The static parts: the etched line along the top, "Output Level" below its slider.
void draw_decorations(QPainter& p, const QPalette& palette)
{
    // Ends at x 420, beyond the 414-pixel area; the widget's edge clips it.
    draw_etched_line(p, palette, 0, 420, 0);
    p.setPen(palette.color(QPalette::WindowText));
    p.drawText(330, 44, QStringLiteral("Output Level"));
}

// Paints the background beneath its child widgets, the toolbar and the sliders, with colours taken
// from the current palette at each paint.
class DecoratedArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        draw_decorations(p, palette());
    }
};

// The toolbar; its right part carries the status line, drawn on an opaque background.
class Toolbar : public QWidget {
public:
    // Keeps a pointer to the window's status text, not a copy. Painting thus shows the latest
    // text, but whoever changes it must also call update(), as set_status does.
    explicit Toolbar(QWidget* parent, const QString* text) : QWidget(parent), text_(text) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(0, 0, width(), 0);
        p.setPen(palette().color(QPalette::WindowText));
        // STATUS_BASELINE is the baseline of the letters, not the top of the text.
        p.drawText(STATUS_X, STATUS_BASELINE, *text_);
    }

private:
    const QString* text_;
};

}  // namespace

// The menu comes before the shortcuts, which set keys on its actions, and the area before the
// toolbar and sliders placed on it. The view table comes after the widgets that its entries use.
MainWindow::MainWindow()
{
    setWindowIcon(program_icon());
    setAcceptDrops(true);
    build_menu();
    build_shortcuts();
    auto* area = new DecoratedArea(this);
    area->setFixedSize(AREA_WIDTH, AREA_HEIGHT);
    setCentralWidget(area);
    build_toolbar(area);
    build_sliders(area);
    // Fixed: no resize, no maximise.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint |
                    Qt::WindowCloseButtonHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint) &
                   ~Qt::WindowMaximizeButtonHint);
    // The layout holds the window at its size hint: the menu bar plus the fixed area.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Has no parent, so the destructor deletes it and minimising the main window has to hide it
    // explicitly.
    message_window_ = new QPlainTextEdit;
    message_window_->setReadOnly(true);
    // A sizing frame of its own: it can be moved, resized and closed (hidden until shown again).
    message_window_->setWindowFlags(Qt::Tool | Qt::WindowDoesNotAcceptFocus);
    // Closing this window must not count as closing the program's last window.
    message_window_->setAttribute(Qt::WA_QuitOnClose, false);
    message_window_->setWindowTitle(QString());
    message_window_->setGeometry(0, 30, 500, 200);

    held_skip_ = new QTimer(this);
    // A zero interval fires once per pass of the event loop, so the skip repeats as fast as events
    // are handled.
    held_skip_->setInterval(0);
    connect(held_skip_, &QTimer::timeout, this, [this] {
        // The held button renews its skip on every pass of the event loop.
        if (held_button_ == nullptr || !held_button_->isDown()) {
            // Also ends a hold whose queued start ran after the release: start_held_skip has set
            // held_button_ again by then, but the button is no longer down.
            held_skip_->stop();
            return;
        }
        if (held_button_ == buttons_[5])
            request_forward();
        else
            request_rewind();
    });

    waiting_ = new QTimer(this);
    // Milliseconds between tries while a request cannot be taken yet.
    waiting_->setInterval(20);
    connect(waiting_, &QTimer::timeout, this, &MainWindow::take_waiting);

    // The lambdas capture nothing and find the window through their context argument. Those that
    // go through on_window may be called from either thread; those that touch a widget directly
    // must be called on the window thread.
    view_ = ShellView{
        .context = this,
        .set_title =
            [](void* c, const char* title) {
                // Copied before queuing, because the caller's buffer may be gone when the queued
                // call runs.
                const QString text = QString::fromUtf8(title);
                on_window(of(c), [w = &of(c), text] {
                    w->setWindowTitle(text);
                    w->media_state_changed();
                });
            },
        .show_status_line =
            [](void* c, const char* text) {
                const QString t = QString::fromUtf8(text);
                on_window(of(c), [w = &of(c), t] { w->set_status(t); });
            },
        .set_position_range =
            [](void* c, int32_t maximum, int32_t ticks) {
                on_window(of(c), [w = &of(c), maximum, ticks] {
                    w->position_->setRange(0, maximum);
                    w->position_->setTickInterval(ticks);
                    w->media_state_changed();   // the song's length is known
                });
            },
        .set_position =
            [](void* c, int32_t seconds) {
                on_window(of(c), [w = &of(c), seconds] {
                    // Remembered apart from the slider, which the user can drag and which clamps
                    // to its range; the snap back in build_sliders uses this value.
                    w->shown_position_ = seconds;
                    w->position_->setValue(seconds);
                });
            },
        .volume_position = [](void* c) { return static_cast<int32_t>(of(c).volume_->sliderPosition()); },
        .set_volume_position =
            [](void* c, int32_t position) { on_window(of(c), [w = &of(c), position] { w->volume_->setValue(position); }); },
        .release_pause_button =
            [](void* c) {
                // Must run on the window thread, since nothing is queued here. setChecked does not
                // emit clicked, so releasing the button does not send the pause command again.
                of(c).buttons_[4]->setChecked(false);
                of(c).media_state_changed();
            },
        .post_list_finished =
            [](void* c) {
                // Queued from either thread: the command runs on the window thread after the
                // caller has gone on, not nested in its call.
                QMetaObject::invokeMethod(&of(c), [] { on_command(CMD_LIST_FINISHED, 0); }, Qt::QueuedConnection);
            },
        .append_message =
            [](void* c, const char* line) {
                const QString text = QString::fromUtf8(line) + '\n';
                on_window(of(c), [w = &of(c), text] {
                    // textCursor() gives a copy, so the moved cursor has to be set again; the next
                    // line then goes in behind this one.
                    QTextCursor cursor = w->message_window_->textCursor();
                    cursor.insertText(text);
                    w->message_window_->setTextCursor(cursor);
                });
            },
        .show_message_window =
            [](void* c, bool shown) {
                on_window(of(c), [w = &of(c), shown] { w->message_window_->setVisible(shown); });
            },
        .set_topmost = [](void* c, bool on) { of(c).set_topmost(on); },
        .check_driver = [](void* c, int32_t index) { of(c).check_driver(index); },
        .message_box =
            [](void* c, int32_t owner, const char* caption, const char* text) {
                const QString title = QString::fromUtf8(caption), body = QString::fromUtf8(text);
                // Captures copies of both texts. An owner other than BOX_OWNER_MAIN gives a box
                // without a parent.
                auto show = [w = &of(c), owner, title, body] {
                    QMessageBox::critical(owner == BOX_OWNER_MAIN ? w : nullptr, title, body);
                };
                // The caller waits until the box is closed, on either thread. The test is needed
                // because a blocking queued call to one's own thread would deadlock. While the
                // play thread waits here, the window thread must keep handling events, as
                // process_events does.
                if (on_window_thread())
                    show();
                else
                    QMetaObject::invokeMethod(&of(c), show, Qt::BlockingQueuedConnection);
            },
        .process_events =
            [](void*, int32_t milliseconds) {
                // Queued calls of the play thread (its boxes among them) run; clicks wait.
                QEventLoop loop;
                // The timer ends the nested loop, so the call lasts about this long even when
                // nothing happens. Other timers, such as waiting_, fire in it as well, so window
                // code can run in the middle of a shell function that waits here.
                QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
                loop.exec(QEventLoop::ExcludeUserInputEvents);
            },
        .choose_files =
            [](void* c, std::vector<std::string>* files) {
                QFileDialog dialog(&of(c));
                dialog.setOption(QFileDialog::DontUseNativeDialog);
                dialog.setFileMode(QFileDialog::ExistingFiles);
                // "All files" is "*": "*.*" would hide names without a dot.
                dialog.setNameFilters({QStringLiteral("MIDI file (*.mid)"), QStringLiteral("WAV file (*.wav)"),
                                       QStringLiteral("Config file (*.cfg)"), QStringLiteral("All files (*)")});
                dialog.selectNameFilter(QStringLiteral("MIDI file (*.mid)"));
                if (dialog.exec() != QDialog::Accepted)
                    return false;
                // The names are appended as the file system's bytes, the form that main also
                // passes on. Cancel returns earlier and leaves the list as it was.
                for (const QString& file : dialog.selectedFiles())
                    files->push_back(QFile::encodeName(file).toStdString());
                return true;
            },
        .run_dialog = [](void* c, int32_t dialog) { of(c).run_dialog(dialog); },
        .close_main_window = [](void* c) { of(c).close(); },
    };
    media_player_ = new MediaPlayerService(this);
}

MainWindow::~MainWindow() { delete message_window_; }

void MainWindow::build_menu()
{
    // The slot is the action's index in actions_ and does not follow menu order: About is 4 and
    // the drivers are 5 and 6. menu_action holds the same mapping and must change with it.
    auto add = [this](QMenu* menu, int32_t command, const char* text, int slot) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        connect(action, &QAction::triggered, this, [this, command] {
            // Qt has already toggled a checkable item by now. If driver 0 is in use and the WAVE
            // item is chosen but refused, checked_driver_ is still 0, so the call below moves the
            // mark back.
            on_command(command, 0);
            check_driver(checked_driver_);   // a refused choice keeps its mark
        });
        actions_[slot] = action;
        return action;
    };
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    add(file, CMD_OPEN, "&Open", 0);
    file->addSeparator();
    add(file, CMD_EXIT, "&Exit", 1);
    QMenu* setup = menuBar()->addMenu(QStringLiteral("&Setup"));
    add(setup, CMD_GENERAL_SETUP, "&General Setup", 2);
    add(setup, CMD_OUTPUT_OPTIONS, "&Output Options", 3);
    QMenu* output = menuBar()->addMenu(QStringLiteral("&Output"));
    // The command is CMD_DRIVER_FIRST plus the driver's index, the same index that check_driver
    // takes.
    add(output, CMD_DRIVER_FIRST, "Windows &Audio Driver", 5)->setCheckable(true);
    add(output, CMD_DRIVER_FIRST + 1, "Standard &WAVE File", 6)->setCheckable(true);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help, CMD_ABOUT, "&About", 4);
}

// Keys that no menu's mnemonic (Alt and a letter) takes: the space bar pauses and
// resumes (or plays the list), Ctrl+O opens, Ctrl+Q exits, and the media keys act
// as their toolbar buttons. Window shortcuts: none acts while a dialog or box is up.
void MainWindow::build_shortcuts()
{
    // Takes a different lambda type at each call, hence the auto parameter. The window owns the
    // shortcuts.
    const auto key = [this](QKeySequence sequence, auto action) {
        auto* shortcut = new QShortcut(sequence, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    key(QKeySequence(Qt::Key_Space), [this] { media(MEDIA_PLAY_PAUSE); });
    key(QKeySequence(Qt::Key_MediaTogglePlayPause), [this] { media(MEDIA_PLAY_PAUSE); });
    key(QKeySequence(Qt::Key_MediaPlay), [this] { media(MEDIA_PLAY); });
    key(QKeySequence(Qt::Key_MediaPause), [this] { media(MEDIA_PAUSE); });
    key(QKeySequence(Qt::Key_MediaStop), [this] { media(MEDIA_STOP); });
    key(QKeySequence(Qt::Key_MediaNext), [this] { media(MEDIA_NEXT); });
    key(QKeySequence(Qt::Key_MediaPrevious), [this] { media(MEDIA_PREVIOUS); });
    // On the menu's own items, so that the menus show them.
    actions_[0]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    actions_[1]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (QAction* action : {actions_[0], actions_[1]})
        action->setShortcutContext(Qt::WindowShortcut);
}

// Used for keys, which bypass the toolbar: the pause button did not toggle itself, so it is set
// from the player's state. When no song plays, the button is left alone.
void MainWindow::media(int32_t command)
{
    media_command(command);
    // The pause button shows what the song does, however it was paused.
    if (song_playing())
        buttons_[4]->setChecked(player.paused != 0);
    media_state_changed();
}

bool MainWindow::media_controls_registered() const
{
    return media_player_ != nullptr && media_player_->registered();
}

void MainWindow::media_state_changed()
{
    // The null test covers calls made before the constructor has created the service, its last
    // step.
    if (media_player_ != nullptr)
        media_player_->refresh();
}

void MainWindow::build_toolbar(QWidget* area)
{
    toolbar_ = new Toolbar(area, &status_text_);
    toolbar_->setGeometry(0, AREA_HEIGHT - TOOLBAR_HEIGHT, AREA_WIDTH, TOOLBAR_HEIGHT);
    for (int i = 0; i < 7; ++i) {
        auto* b = new QToolButton(toolbar_);
        // One index serves the command, the glyph and buttons_, so the seven command numbers must
        // stay consecutive and in the glyphs' order: pause is index 4 in all three.
        const int32_t command = CMD_PREVIOUS + i;
        b->setObjectName(QString::number(command));
        b->setIcon(QIcon(toolbar_glyph(i)));
        b->setIconSize(QSize(24, 16));
        b->setGeometry(42 * i, 3, 42, 16);
        b->setAutoRaise(false);
        // A click leaves the keyboard focus where it was, for instance on a slider.
        b->setFocusPolicy(Qt::NoFocus);
        buttons_[i] = b;
        if (command == CMD_SKIP_BACK || command == CMD_SKIP_FORWARD) {
            // The skip buttons act while they are held, so eventFilter watches their presses
            // instead of clicked.
            b->installEventFilter(this);
            continue;   // their release does nothing
        }
        // A click toggles the button before clicked is emitted; media and release_pause_button
        // correct its state when the pause changes in another way.
        if (command == CMD_PAUSE)
            b->setCheckable(true);
        connect(b, &QToolButton::clicked, this, [command] { on_command(command, 0); });
    }
}

void MainWindow::build_sliders(QWidget* area)
{
    volume_ = new QSlider(Qt::Horizontal, area);
    volume_->setObjectName(QStringLiteral("400"));
    volume_->setGeometry(310, 4, 100, 28);
    volume_->setRange(0, 100);
    volume_->setTickInterval(10);
    volume_->setTickPosition(QSlider::NoTicks);
    // Page steps and drags reach the engine; arrow keys and Home/End wait for them.
    connect(volume_, &QAbstractSlider::actionTriggered, this, [](int action) {
        if (action == QAbstractSlider::SliderPageStepAdd || action == QAbstractSlider::SliderPageStepSub ||
            action == QAbstractSlider::SliderMove)
            change_volume();
    });

    position_ = new QSlider(Qt::Horizontal, area);
    position_->setObjectName(QStringLiteral("401"));
    position_->setGeometry(0, 4, 294, 28);
    position_->setRange(0, 100);
    position_->setTickInterval(10);
    position_->setTickPosition(QSlider::TicksBelow);
    position_->setValue(0);
    // The user cannot move the song: every move snaps back to the time display's place.
    connect(position_, &QAbstractSlider::actionTriggered, this, [this](int action) {
        // The slider takes over its new value after this signal, so an immediate setValue would be
        // overwritten. The zero timer puts the place back once that is done.
        if (action != QAbstractSlider::SliderNoAction)
            QTimer::singleShot(0, this, [this] {
                // During a drag the handle follows the mouse; sliderReleased below puts it back.
                if (!position_->isSliderDown())
                    position_->setValue(shown_position_);
            });
    });
    connect(position_, &QAbstractSlider::sliderReleased, this, [this] { position_->setValue(shown_position_); });
}

// Gives null for a command outside the toolbar's range. The subtraction reverses the numbering
// used in build_toolbar.
QToolButton* MainWindow::button(int32_t command) const
{
    return command >= CMD_PREVIOUS && command <= CMD_NEXT ? buttons_[command - CMD_PREVIOUS] : nullptr;
}

QAction* MainWindow::menu_action(int32_t command) const
{
    switch (command) {
    case CMD_OPEN: return actions_[0];
    case CMD_EXIT: return actions_[1];
    case CMD_GENERAL_SETUP: return actions_[2];
    case CMD_OUTPUT_OPTIONS: return actions_[3];
    case CMD_ABOUT: return actions_[4];
    case CMD_DRIVER_FIRST: return actions_[5];
    case CMD_DRIVER_FIRST + 1: return actions_[6];
    default: return nullptr;
    }
}

// Returns once the dialog is closed. The result of exec is not needed, because the dialogs apply
// their entries in their own accept. A number that is neither DIALOG_GENERAL nor DIALOG_OUTPUT
// opens the about dialog.
void MainWindow::run_dialog(int32_t dialog)
{
    if (dialog == DIALOG_GENERAL) {
        GeneralDialog d(this);
        d.exec();
    } else if (dialog == DIALOG_OUTPUT) {
        OutputDialog d(this);
        d.exec();
    } else {
        AboutDialog d(this);
        d.exec();
    }
}

void MainWindow::take_files(const QStringList& files)
{
    // encodeName gives the bytes that the file system uses, which the shell expects as paths.
    std::vector<std::string> paths;
    for (const QString& file : files)
        paths.push_back(QFile::encodeName(file).toStdString());
    drop_files(paths);
}

void MainWindow::hand_over(const std::vector<std::string>& files)
{
    // A second start should bring this window forward, even from the task bar. The files are
    // recorded before take_waiting, which takes them at once or leaves them to the timer.
    showNormal();
    raise();
    activateWindow();
    hand_over_files(files);
    take_waiting();
}

void MainWindow::watch_stop_signals()
{
    install_stop_signals();
    // A second call adds no second notifier, and a negative descriptor means there is nothing to
    // watch.
    if (stop_notifier_ != nullptr || stop_wake_fd() < 0)
        return;
    stop_notifier_ = new QSocketNotifier(stop_wake_fd(), QSocketNotifier::Read, this);
    connect(stop_notifier_, &QSocketNotifier::activated, this, [this] {
        // The byte stays unread, so the descriptor remains readable and an enabled notifier would
        // fire on every pass of the loop.
        stop_notifier_->setEnabled(false);   // one exit; the pipe keeps its byte
        exit_on_signal();
    });
    // Acts on a signal that came before the notifier was connected.
    if (stop_requested())
        exit_on_signal();
}

void MainWindow::exit_on_signal()
{
    // Recorded first, because take_waiting closes open dialogs only when it finds an exit
    // requested.
    request_exit();
    take_waiting();
}

// The one place where waiting requests are run. It is called directly after a request is recorded
// and again by the waiting_ timer, so it must cope with having nothing to do.
void MainWindow::take_waiting()
{
    if (closing_) {
        waiting_->stop();   // the window is gone; the program ends
        return;
    }
    if (exit_requested()) {
        // A box the play thread waits for, or a dialog, would hold the exit for good.
        for (int i = 0; i < 16; ++i) {
            // Dialogs can be nested, so the topmost is looked up again after each one closes. The
            // bound of 16 keeps a window that refuses to close from holding the loop forever.
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr)
                break;
            // reject is the Cancel path, so a configuration dialog ends without applying its
            // entries.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }
    }
    take_waiting_requests();
    // Some requests may have to wait, so the timer runs exactly as long as some remain.
    if (requests_waiting())
        waiting_->start();
    else
        waiting_->stop();
}

void MainWindow::check_driver(int32_t index)
{
    // Remembered so that the menu handler can restore the mark. This shows the driver but does not
    // choose it: setChecked does not emit triggered. An index other than 0 or 1 clears both marks.
    checked_driver_ = index;
    actions_[5]->setChecked(index == 0);
    actions_[6]->setChecked(index == 1);
}

void MainWindow::set_topmost(bool on)
{
    // Read before the flag changes, so that a window not yet shown stays hidden.
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show();   // changing a window flag hides the window
}

void MainWindow::set_status(const QString& text)
{
    // The toolbar reads this string through its pointer; update() then schedules the repaint.
    status_text_ = text;
    toolbar_->update();
    media_state_changed();   // playing, paused, stopped or the time moved on
}

// Runs from a zero timer after the press, when the button itself already counts as down; otherwise
// the first timer pass would end the hold.
void MainWindow::start_held_skip(QToolButton* b)
{
    held_button_ = b;
    // At least one step for a short click; then one on every pass of the loop.
    if (b == buttons_[5])
        request_forward();
    else
        request_rewind();
    held_skip_->start();
}

// Watches the two skip buttons without swallowing their events: these go on to the button, which
// needs them for its pressed look and for isDown.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    auto* b = qobject_cast<QToolButton*>(watched);
    if (b != nullptr && (b == buttons_[1] || b == buttons_[5])) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The left button alone, without Shift or Ctrl.
            if (mouse->button() == Qt::LeftButton && mouse->buttons() == Qt::LeftButton &&
                (mouse->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) == 0)
                QTimer::singleShot(0, this, [this, b] { start_held_skip(b); });
        } else if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) {
            // Leaving the button ends the repeat even if the mouse button stays down; coming back
            // does not resume it without a new press.
            held_skip_->stop();
            held_button_ = nullptr;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// closing_ is set before stop_playing, so that a second close or a take_waiting that arrives
// meanwhile does not begin the work again. The quit is queued and takes effect after this handler
// has returned; main then goes on to desktop_shutdown.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!closing_) {
        closing_ = true;
        stop_playing();
    }
    message_window_->hide();
    event->accept();
    QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
}

void MainWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            // The message window is a separate top-level window, so it is hidden and shown here
            // along with this one when debug is on.
            lower();
            if (debug != 0)
                message_window_->hide();
        } else {
            // Applies the setting again when the window is restored, before it is raised.
            if (on_top != 0)
                set_topmost(true);
            raise();
            if (debug != 0)
                message_window_->show();
        }
    }
    QMainWindow::changeEvent(event);
}

namespace {

// Only local files are played; anything else in a drop refuses it whole.
bool only_local_files(const QMimeData* mime)
{
    // A drop with an empty list of URLs counts as refused too; dropEvent then has no name to put
    // in its message.
    if (!mime->hasUrls() || mime->urls().isEmpty())
        return false;
    for (const QUrl& url : mime->urls())
        if (!url.isLocalFile())
            return false;
    return true;
}

}  // namespace

// Entering and moving use the same test, so the cursor does not change its answer on the way.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    // Taken as a copy whatever the source proposes: playing a file never moves it.
    if (event->mimeData()->hasUrls() && can_take_drop() && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void MainWindow::dropEvent(QDropEvent* event)
{
    // Tested again because the player's state may have changed since the last move. Local files
    // are checked at the drop and not while dragging, so that the refusal can be explained in a
    // message.
    if (!can_take_drop() || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    if (!only_local_files(event->mimeData())) {
        // Holds the first URL that is not local, to be named in the message.
        QString first;
        for (const QUrl& url : event->mimeData()->urls())
            if (!url.isLocalFile()) {
                first = url.toDisplayString();
                break;
            }
        if (first.isEmpty())
            message_line("Drop refused: only local files can be played");
        else
            message_line("Drop refused: only local files can be played (%s)", first.toUtf8().constData());
        // Tells the source that nothing was taken, whatever action was agreed while moving.
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
        return;
    }
    // The URLs are known to be local from here on, so toLocalFile yields a path for each; their
    // order in the drop is kept.
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls())
        files.push_back(url.toLocalFile());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    take_files(files);
}
