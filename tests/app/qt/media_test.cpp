// The keyboard (space bar, Ctrl+O, Ctrl+Q, the media keys, the menus' mnemonics) and the
// desktop's media controls: MPRIS on a private session bus that each test starts, and the
// program without any bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSlider>
#include <QTest>
#include <QUrl>
#include <QPlainTextEdit>
#include <QToolButton>

#include "app/main_commands.h"
#include "app/qt/media_player.h"
#include "app/status_display.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/app/qt/gui_fixture.h"
#include "tests/support/test_engine.h"

namespace {

// The two interface names a call is addressed to. PropertiesRecorder also filters on PLAYER,
// because PropertiesChanged carries the interface as an argument instead of having one signal for
// each interface.
const QString ROOT = QStringLiteral("org.mpris.MediaPlayer2");
const QString PLAYER = QStringLiteral("org.mpris.MediaPlayer2.Player");

// QtDBus hands over a map nested inside a variant still marshalled, as a QDBusArgument, and
// toMap() on that would give an empty map. An invalid variant takes the second return and becomes
// an empty map, which the searches through recorded changes rely on.
QVariantMap as_map(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

}  // namespace

// What the player announces with PropertiesChanged, in order.
class PropertiesRecorder : public QObject {
    Q_OBJECT

public:
    // Grows in order of arrival. gtest builds a new fixture for each test, so the record starts
    // empty every time.
    std::vector<QVariantMap> changes;
    // Skips changes without PlaybackStatus, such as one that carries just the metadata, so the
    // size counts announced states and not signals. The list may be empty: a caller must know that
    // something was announced before using back().
    std::vector<QString> statuses() const
    {
        std::vector<QString> list;
        for (const QVariantMap& change : changes)
            if (change.contains(QStringLiteral("PlaybackStatus")))
                list.push_back(change.value(QStringLiteral("PlaybackStatus")).toString());
        return list;
    }

public Q_SLOTS:
    // The parameter types must match the SLOT() text in MediaBus::SetUp, since that connection is
    // made by name at run time. The names of invalidated properties, the third argument, are
    // ignored.
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&)
    {
        if (interface == PLAYER)
            changes.push_back(properties);
    }
};

namespace {

// The desktop program in-process, with the starting moves the keyboard tests share.
class Keys : public Gui {
protected:
    // The base set-up comes first because activate() needs window_.
    void SetUp() override
    {
        Gui::SetUp();
        activate();
    }
    // Keys go to the active window; a closed dialog leaves none active here.
    void activate()
    {
        window_->activateWindow();
        // A failed ASSERT here leaves this helper and not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }
    // As the keyboard gives it (the text form: the media keys have no character).
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { press(window_.get(), key, modifiers); }
    void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The space bar is the one key used here that has a character. The others are sent with
        // empty text, so a handler has to go by the key code.
        const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
        // Click sends the press and the release, so no key is left held down for the next step.
        QTest::sendKeyEvent(QTest::Click, target, static_cast<Qt::Key>(key), text, modifiers);
        handle_events(5);
    }
    // Two songs in the list, chosen in the open-file dialog: nothing plays yet.
    void choose_two(const std::string& a, const std::string& b)
    {
        // The handler has to be in place before the menu action is triggered: trigger() comes back
        // after the dialog has closed, as the check of play_count right after it shows.
        when_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            // The names given below are bare, so the dialog has to stand in the test's directory
            // to find them.
            dialog->setDirectory(QString::fromStdString(dir_.path().string()));
            // Several files are given as the dialog's name field takes them, each in quotes with a
            // space between: "a.mid" "b.mid".
            dialog->selectFile(QString::fromStdString("\"" + a + "\" \"" + b + "\""));
            // accept() is protected in QFileDialog, so it is invoked by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        window_->menu_action(CMD_OPEN)->trigger();
        ASSERT_EQ(player.play_count, 2);
        activate();
    }
    // What the toolbar shows, for comparison with player.paused, which is what the player holds.
    // The tests check both, as one could change without the other.
    bool paused_button() const { return window_->button(CMD_PAUSE)->isChecked(); }
};

TEST_F(Keys, SpacePlaysTheListWhenNothingPlays)
{
    EXPECT_FALSE(window_->media_controls_registered());   // the tests' process has no bus
    choose_driver(1);
    song("a.mid", 1);
    song("b.mid", 1);
    choose_two("a.mid", "b.mid");
    EXPECT_EQ(engine.playing, 0);
    key(Qt::Key_Space);
    // Both conditions also hold before anything has started, so this wait alone does not show that
    // the space bar worked. The two WAV files checked next do.
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(wav("a.wav")));
    EXPECT_TRUE(std::filesystem::exists(wav("b.wav")));
}

// On the audio device (SDL's disk driver), which plays in real time: every state lasts.
TEST_F(Keys, SpaceAndTheMediaKeysActAsTheToolbar)
{
    if (!realtime_driver_available())
        GTEST_SKIP() << "the wave-out driver cannot open the audio device yet";
    // Songs of 600 seconds do not reach their end during the steps, so a change of title or state
    // comes from a key.
    window_->take_files({QString::fromStdString(song("one.mid", 600)), QString::fromStdString(song("two.mid", 600))});
    // Minutes and seconds are joined into one count, so 0:01 gives 1 and 1:00 gives 60. Waiting
    // for the first second makes sure that the song is really running before the first key.
    ASSERT_TRUE(wait_until([] { return 60 * player.elapsed_minutes + player.elapsed_seconds >= 1; }));
    struct Step {
        int key;
        bool paused;   // afterwards
    };
    // The order matters, as each step starts from the state the one before it left. A repeated
    // Pause or Play must change nothing, while Space and the combined key flip the state. The last
    // row leaves the song playing for the Next key.
    const Step steps[] = {
        {Qt::Key_Space, true},
        {Qt::Key_Space, false},
        {Qt::Key_MediaPause, true},
        {Qt::Key_MediaPause, true},   // not a toggle
        {Qt::Key_MediaPlay, false},
        {Qt::Key_MediaPlay, false},
        {Qt::Key_MediaTogglePlayPause, true},
        {Qt::Key_MediaTogglePlayPause, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
        key(step.key);
        // A paused song still counts as playing; stopping is what brings this to 0.
        EXPECT_EQ(engine.playing, 1);
        EXPECT_EQ(player.paused != 0, step.paused);
        EXPECT_EQ(paused_button(), step.paused);
    }
    key(Qt::Key_MediaNext);
    // The change of song is not finished when key() returns, so the title is waited for.
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("two.mid"); }));
    ASSERT_TRUE(wait_until([] { return 60 * player.elapsed_minutes + player.elapsed_seconds >= 1; }));
    key(Qt::Key_MediaPrevious);
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("one.mid"); }));
    // Stop is given from the paused state on purpose: otherwise the checks that the button and
    // player.paused are cleared would hold without Stop doing anything.
    key(Qt::Key_MediaPause);
    key(Qt::Key_MediaStop);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_FALSE(paused_button());
    EXPECT_EQ(player.paused, 0);
}

TEST_F(Keys, CtrlOOpensAndCtrlQExitsBesideTheMnemonics)
{
    // Stays false when no modal appears or when it is some other kind of window, so the check
    // after the key covers both.
    bool dialog = false;
    when_modal([&](QWidget* modal) {
        dialog = qobject_cast<QFileDialog*>(modal) != nullptr;
        QMetaObject::invokeMethod(modal, "reject");
    });
    // The key opens the dialog and the handler rejects it before this call returns. activate() is
    // then needed because the closed dialog leaves no window active.
    key(Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(dialog);
    activate();
    EXPECT_EQ(window_->menu_action(CMD_OPEN)->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(window_->menu_action(CMD_EXIT)->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    // Alt and a letter still open the menus: Alt+O is the Output menu, not Open.
    const std::pair<Qt::Key, const char*> mnemonics[] = {
        {Qt::Key_F, "&File"}, {Qt::Key_S, "&Setup"}, {Qt::Key_O, "&Output"}, {Qt::Key_H, "&Help"}};
    for (const auto& [letter, title] : mnemonics) {
        SCOPED_TRACE(title);
        key(letter, Qt::AltModifier);
        // The popup is not taken for granted right after the key, so it is waited for. A missing
        // popup ends the test here and not at a null menu.
        ASSERT_TRUE(wait_until([] { return QApplication::activePopupWidget() != nullptr; }, 5));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        // title() keeps the ampersand of the mnemonic, so the comparison is with "&File" and not
        // "File".
        EXPECT_EQ(menu->title(), title);
        // An open popup would take the next Alt key, so the menu is closed and the window made
        // active again before the next turn.
        menu->close();
        handle_events(5);
        activate();
    }
    // Had Alt+O also set off the Ctrl+O action, the open dialog would be up now.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The song is held at its first second, so Ctrl+Q arrives while the play thread is waiting in
    // the middle of a song, however fast the rendering is.
    pause_at(1);
    choose_driver(1);
    window_->take_files({QString::fromStdString(song("long.mid", 600))});
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }));
    key(Qt::Key_Q, Qt::ControlModifier);
    // Nothing is waited for here: the song has ended and the window is hidden by the time key()
    // returns.
    EXPECT_EQ(engine.playing, 0);
    EXPECT_FALSE(window_->isVisible());
}

// A dialog is up: the window's keys wait for it.
TEST_F(Keys, KeysDoNothingWhileADialogIsUp)
{
    choose_driver(1);
    song("a.mid", 1);
    song("b.mid", 1);
    choose_two("a.mid", "b.mid");
    // After choose_two nothing plays and the index is 0, so a Play that got through would show in
    // engine.playing and a Next as index 1. The values are checked while the dialog is up and
    // again after it closes, which also catches a key that was kept and acted on late.
    when_modal([&](QWidget* modal) {
        press(modal, Qt::Key_MediaPlay);
        press(modal, Qt::Key_MediaNext);
        EXPECT_EQ(engine.playing, 0);
        EXPECT_EQ(player.play_index, 0);
        QMetaObject::invokeMethod(modal, "reject");
    });
    window_->menu_action(CMD_ABOUT)->trigger();
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(player.play_index, 0);
}

// The program as it is installed, started with no session bus at all (and no display):
// it plays a song named on its command line, and ends on SIGTERM as Exit does.
TEST_F(Gui, TheProgramRunsWithoutASessionBus)
{
    for (const char* sub : {"alone/tmp", "alone/home", "alone/config"})
        std::filesystem::create_directories(dir_.file(sub));
    // A default-constructed environment is empty, so the child gets just the variables inserted
    // below. That is what leaves it without a session bus address or a display.
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("HOME", QString::fromStdString(dir_.file("alone/home")));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(dir_.file("alone/config")));
    // Its own socket directory, so that it does not hand its song to this test's window.
    environment.insert("TMPDIR", QString::fromStdString(dir_.file("alone/tmp")));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_.file("alone/tmp")));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("SDL_AUDIODRIVER", "disk");
    const std::string disk = dir_.file("alone/disk.raw");
    // SDL's disk driver writes the samples to this file instead of a device, so the test can look
    // at the sound.
    environment.insert("SDL_DISKAUDIOFILE", QString::fromStdString(disk));
    QProcess program;
    program.setProcessEnvironment(environment);
    // Error output is merged into the same stream, so readAll() in the failure messages shows
    // both.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QString::fromUtf8(ORVASTEL_PROGRAM), {QString::fromStdString(song("alone.mid", 60))});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Sound that is not all zeros: the song plays with the program's own patch set.
    const auto played = [&] {
        // The file may not exist yet while the program is starting; that counts as no sound, and
        // the wait goes on.
        const std::string bytes = std::filesystem::exists(disk) ? read_file(disk) : std::string();
        return bytes.find_first_not_of('\0') != std::string::npos;
    };
    // The wait also ends when the program has died, so a crash is reported at once and not after
    // the whole time limit. The next two checks tell the cases apart.
    EXPECT_TRUE(wait_until([&] { return played() || program.state() == QProcess::NotRunning; }, 60));
    EXPECT_TRUE(played());
    // This must stop the test before the kill below: processId() is 0 for a process that has
    // ended, and kill(0, ...) would signal the test's own process group.
    ASSERT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    // A process killed by the signal itself would not count as a normal exit, so the program must
    // have caught SIGTERM and ended on its own.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    // The shell's convention for an end by a signal: SIGTERM is 15, so the code is 143.
    EXPECT_EQ(program.exitCode(), 128 + SIGTERM) << program.readAll().toStdString();
}

// A private session bus for each test: the window registers on it, and a connection of
// the test's own calls the player as the desktop's controls do.
class MediaBus : public Gui {
protected:
    // The order is fixed: the daemon has to run and its address be in the environment before
    // Gui::SetUp makes the window, which registers on that bus. The client connects after that, so
    // that it finds the player's service there.
    void SetUp() override
    {
        // The text is copied because setenv below may invalidate what getenv returned. An empty
        // optional means the variable was unset, which differs from set and empty.
        saved_address_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                                                                : std::nullopt;
        // Without forking the daemon stays the direct child of this QProcess, so that TearDown can
        // kill it. It prints its address on standard output, file descriptor 1.
        daemon_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon_.waitForStarted(10000)) << "dbus-daemon is needed (scripts/install-deps.sh installs dbus)";
        QByteArray address;
        // The address may arrive in pieces, so reading goes on to the newline. The loop also ends
        // when nothing comes within ten seconds or the daemon exits.
        while (!address.contains('\n') && daemon_.waitForReadyRead(10000))
            address += daemon_.readAllStandardOutput();
        address = address.trimmed();
        ASSERT_FALSE(address.isEmpty()) << "dbus-daemon printed no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
        Gui::SetUp();
        // A named connection of its own, apart from the window's, so that calls really travel over
        // the bus.
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("test-client")));
        ASSERT_TRUE(client_->isConnected());
        ASSERT_TRUE(window_->media_controls_registered());
        ASSERT_TRUE(client_->connect(QString::fromLatin1(MPRIS_SERVICE), QString::fromLatin1(MPRIS_PATH),
                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                     QStringLiteral("PropertiesChanged"), &recorder_,
                                     SLOT(changed(QString, QVariantMap, QStringList))));
    }
    // gtest runs this even when SetUp failed. If the daemon did not start there is no window yet,
    // so the base class has nothing to take down. The window and the client go before the daemon
    // they are connected to.
    void TearDown() override
    {
        if (window_ != nullptr)
            Gui::TearDown();
        // The last reference held here is dropped before the named connection is closed.
        client_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("test-client"));
        daemon_.kill();
        daemon_.waitForFinished(5000);
        if (saved_address_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // A call through the bus, waited for while this thread handles the window's events
    // (the player answers on this same thread).
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(MPRIS_SERVICE),
                                                              QString::fromLatin1(MPRIS_PATH), interface, method);
        message.setArguments(arguments);
        // The call fails by itself after 20000 ms, and the wait below has a larger limit, so a
        // silent player should give an error reply and not an unfinished call.
        QDBusPendingCall pending = client_->asyncCall(message, 20000);
        EXPECT_TRUE(wait_until([&] { return pending.isFinished(); }, 30)) << method.toStdString();
        handle_events(5);   // the signals it caused
        // This can be an error reply. Tests that depend on the content check its type first, as
        // property() does.
        return pending.reply();
    }
    QVariant property(const QString& interface, const QString& name)
    {
        const QDBusMessage reply =
            call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Get wraps its result in a D-Bus variant, which is unwrapped here. A reply without
        // arguments gives an invalid QVariant, so the callers' toString() and similar give empty
        // values instead of reading past the list.
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments()[0].value<QDBusVariant>().variant();
    }
    // Asks over the bus each time, and so also lets waiting signals reach recorder_.
    QString status() { return property(PLAYER, QStringLiteral("PlaybackStatus")).toString(); }
    QVariantMap metadata() { return as_map(property(PLAYER, QStringLiteral("Metadata"))); }
    void player_call(const char* method) { call(PLAYER, QString::fromLatin1(method)); }

    QProcess daemon_;
    std::optional<std::string> saved_address_;
    std::unique_ptr<QDBusConnection> client_;
    // Must outlive the client's connection, which TearDown closes before the members are
    // destroyed.
    PropertiesRecorder recorder_;
};

TEST_F(MediaBus, ThePlayerNamesItselfAndWhatItCan)
{
    const QDBusMessage all = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"), {ROOT});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << all.errorMessage().toStdString();
    const QVariantMap root = as_map(all.arguments()[0]);
    EXPECT_EQ(root.value("Identity").toString(), "Orvastel");
    EXPECT_EQ(root.value("DesktopEntry").toString(), "orvastel");
    EXPECT_TRUE(root.value("CanQuit").toBool());
    EXPECT_TRUE(root.value("CanRaise").toBool());
    EXPECT_FALSE(root.value("HasTrackList").toBool());
    EXPECT_TRUE(root.value("SupportedMimeTypes").toStringList().contains("audio/midi"));
    EXPECT_EQ(root.value("SupportedUriSchemes").toStringList(), QStringList{"file"});

    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(property(PLAYER, "CanControl").toBool());
    EXPECT_TRUE(property(PLAYER, "CanGoNext").toBool());
    EXPECT_FALSE(property(PLAYER, "CanSeek").toBool());
    EXPECT_EQ(property(PLAYER, "Rate").toDouble(), 1.0);
    EXPECT_EQ(property(PLAYER, "Position").toLongLong(), 0);
    // An empty list: no track.
    const QVariantMap none = metadata();
    EXPECT_EQ(none.value("mpris:trackid").value<QDBusObjectPath>().path(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    EXPECT_FALSE(none.contains("xesam:title"));

    // The volume is the output-level slider's.
    EXPECT_DOUBLE_EQ(property(PLAYER, "Volume").toDouble(), 0.70);
    // Set expects a variant, so the number is wrapped in a QDBusVariant; a bare double would not
    // match the method's signature. The value 0.5 becomes 50 on the slider, which counts in
    // percent.
    call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
         {PLAYER, QStringLiteral("Volume"), QVariant::fromValue(QDBusVariant(0.5))});
    EXPECT_EQ(window_->volume_slider()->value(), 50);
    EXPECT_DOUBLE_EQ(property(PLAYER, "Volume").toDouble(), 0.5);
}

// On the audio device (SDL's disk driver), which plays in real time: every state lasts.
TEST_F(MediaBus, MethodsActAsTheToolbarAndThePropertiesFollow)
{
    if (!realtime_driver_available())
        GTEST_SKIP() << "the wave-out driver cannot open the audio device yet";
    window_->take_files({QString::fromStdString(song("one.mid", 600)), QString::fromStdString(song("two.mid", 600))});
    ASSERT_TRUE(wait_until([] { return 60 * player.elapsed_minutes + player.elapsed_seconds >= 1; }));
    EXPECT_EQ(status(), "Playing");
    const QVariantMap one = metadata();
    EXPECT_EQ(one.value("xesam:title").toString(), "one.mid");
    // A song made for 600 seconds may be shown as 9:59, hence the limit of 599.
    const qlonglong seconds = 60 * player.total_minutes + player.total_seconds;
    EXPECT_GE(seconds, 599);
    // MPRIS counts time in microseconds: 599 seconds are 599000000.
    EXPECT_EQ(one.value("mpris:length").toLongLong(), seconds * 1000000);
    EXPECT_GE(property(PLAYER, "Position").toLongLong(), 1000000);

    struct Step {
        const char* method;
        const char* status;   // afterwards
    };
    // Six calls but four changes of state: the second Pause and the second Play find the state
    // already reached.
    const Step steps[] = {{"Pause", "Paused"},     {"Pause", "Paused"},     {"Play", "Playing"},
                          {"Play", "Playing"},     {"PlayPause", "Paused"}, {"PlayPause", "Playing"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.method);
        player_call(step.method);
        EXPECT_EQ(status(), step.status);
        EXPECT_EQ(window_->button(CMD_PAUSE)->isChecked(), std::string(step.status) == "Paused");
    }
    // Each change was announced once, in order.
    ASSERT_TRUE(wait_until([&] { return recorder_.statuses().size() >= 5; }, 10));
    // With the "Playing" from the song's start the four changes make five announcements, which is
    // why at least five were waited for. Comparing the last four shows that the repeated Pause and
    // Play announced nothing.
    const std::vector<QString> announced = recorder_.statuses();
    EXPECT_EQ(std::vector<QString>(announced.end() - 4, announced.end()),
              (std::vector<QString>{"Paused", "Playing", "Paused", "Playing"}));

    // The toolbar's pause button is announced as the methods are.
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return recorder_.statuses().back() == "Paused"; }, 10));
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return recorder_.statuses().back() == "Playing"; }, 10));

    player_call("Next");
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("two.mid"); }));
    EXPECT_EQ(metadata().value("xesam:title").toString(), "two.mid");
    // The new title may come in any of the recorded changes. A change without metadata gives an
    // empty title and does not match.
    const bool announced_two = std::any_of(recorder_.changes.begin(), recorder_.changes.end(), [](const QVariantMap& c) {
        return as_map(c.value("Metadata")).value("xesam:title").toString() == "two.mid";
    });
    EXPECT_TRUE(announced_two);
    ASSERT_TRUE(wait_until([] { return 60 * player.elapsed_minutes + player.elapsed_seconds >= 1; }));
    player_call("Previous");
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("one.mid"); }));
    player_call("Stop");
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(status(), "Stopped");
    // The status() call just before handled the events, so the announcement has been recorded by
    // now.
    EXPECT_EQ(recorder_.statuses().back(), "Stopped");
}

TEST_F(MediaBus, PlayAndOpenUriStartTheListAndADialogHoldsEveryMethod)
{
    choose_driver(1);
    const std::string a = song("a.mid", 1);
    // While a dialog is up nothing acts: a stop from inside a box could never end.
    when_modal([&](QWidget* modal) {
        call(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Raise"));
        player_call("Play");
        // The file is given as a file: URL, the one scheme the player lists as supported.
        call(PLAYER, QStringLiteral("OpenUri"), {QUrl::fromLocalFile(QString::fromStdString(a)).toString()});
        EXPECT_EQ(engine.playing, 0);
        QMetaObject::invokeMethod(modal, "reject");
    });
    window_->menu_action(CMD_ABOUT)->trigger();
    // The file waited for the dialog, then plays as a drop.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(wav("a.wav")) && engine.playing == 0; }));
    // The list holds just the file from OpenUri, under its local path and not as a URL.
    EXPECT_EQ(player.play_list, (std::vector<std::string>{a}));
    // The list's end on its own is announced too.
    ASSERT_TRUE(wait_until([&] { return !recorder_.statuses().empty() && recorder_.statuses().back() == "Stopped"; }, 10));
    // Where "Playing" stands in the list is left open; the wait above has already fixed "Stopped"
    // as the last state.
    const std::vector<QString> announced = recorder_.statuses();
    EXPECT_NE(std::find(announced.begin(), announced.end(), "Playing"), announced.end());

    // A remote address is refused with a message, and the list must stay as it was.
    call(PLAYER, QStringLiteral("OpenUri"), {QStringLiteral("https://example.org/b.mid")});
    EXPECT_TRUE(window_->message_window()->toPlainText().contains("only local files can be played"));
    EXPECT_EQ(player.play_list, (std::vector<std::string>{a}));

    // The first run left this file, so it is removed: its return is what proves that Play rendered
    // the list again.
    std::filesystem::remove(wav("a.wav"));
    player_call("Play");   // nothing plays: the list starts again
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(wav("a.wav")) && engine.playing == 0; }));
}

TEST_F(MediaBus, QuitEndsTheProgramAsExitDoes)
{
    choose_driver(1);
    pause_at(1);
    window_->take_files({QString::fromStdString(song("long.mid", 600))});
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }));
    // A song held by pause_at reads as Paused over the bus.
    EXPECT_EQ(status(), "Paused");
    call(ROOT, QStringLiteral("Quit"));
    // Unlike after Ctrl+Q, the window's closing is waited for: the reply to Quit may arrive before
    // it.
    ASSERT_TRUE(wait_until([&] { return !window_->isVisible(); }));
    EXPECT_EQ(engine.playing, 0);
}

}  // namespace

#include "media_test.moc"
