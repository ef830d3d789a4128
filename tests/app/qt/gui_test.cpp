/*
 * Drives the main window as a user would, with clicks, menu commands, drops, signals and second
 * processes, then checks the engine, the player and the files written. Most tests that play choose
 * driver 1, which renders to WAV files and needs no audio device. Such a test is over when
 * engine.playing is 0 and the play thread is no longer joinable. Work inside a dialog is
 * registered with when_modal before the command that opens it, because that command returns only
 * once the dialog has closed. The last two tests play through the wave-out driver and are skipped
 * when it cannot open.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "app/main_commands.h"
#include "app/qt/single_instance.h"
#include "app/settings.h"
#include "app/status_display.h"
#include "output/drivers.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/random.h"
#include "tests/app/qt/gui_fixture.h"
#include "tests/support/midi_writer.h"
#include "tests/support/test_engine.h"

namespace {

// The first flag comes from the enter event, the other two values from the drop event.
struct DropResult {
    bool entered, dropped;
    Qt::DropAction action;
};

// Both events are sent whatever the answer to the first, so a test can judge each by itself.
// sendEvent delivers before it returns, which lets the MIME data live on this stack.
DropResult drop_urls(QWidget* target, const QList<QUrl>& urls, Qt::DropActions offered = Qt::CopyAction,
                     Qt::DropAction proposed = Qt::CopyAction)
{
    QMimeData mime;
    mime.setUrls(urls);
    // As a drag from a file manager arrives: it enters, then drops.
    QDragEnterEvent enter(QPoint(100, 30), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    if (proposed != Qt::CopyAction)
        enter.setDropAction(proposed);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(100, 30), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    if (proposed != Qt::CopyAction)
        event.setDropAction(proposed);
    QApplication::sendEvent(target, &event);
    return {enter.isAccepted(), event.isAccepted(), event.dropAction()};
}

void drop(QWidget* target, const std::vector<std::string>& files)
{
    QList<QUrl> urls;
    for (const std::string& f : files)
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f)));
    drop_urls(target, urls);
}

// A later start of the program that hands `files` over and ends.
void second_start(QProcess& process, const QStringList& files)
{
    // start() does not wait. The first instance lives in the test's own process, so callers watch
    // the child with wait_until, which keeps the event loop free to take the request. The child
    // inherits the directories that SetUp put in the environment.
    process.start(QString::fromUtf8(ORVASTEL_PROGRAM), files);
}

// Dialog controls carry their number as object name, so 101 is found as "101"; the widget type
// must match too.
template <typename W>
W* child(QWidget* parent, int id)
{
    return parent->findChild<W*>(QString::number(id));
}

TEST_F(Gui, DropOfThreeSongsWritesThreeWavFiles)
{
    choose_driver(1);
    ASSERT_EQ(engine.current_output, &engine.wav_file_driver);
    engine.random_state = 5;   // the clock's seed, fixed for the comparison
    const std::vector<std::string> songs = {song("first.mid", 2), song("second.mid", 2), song("x.midi", 1)};
    drop(window_.get(), songs);
    // Both halves are needed: the song has ended and its thread has been joined.
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    // The last three characters of a song's name give way to "wav": first.mid becomes first.wav,
    // while x.midi keeps "x.m" and becomes x.mwav.
    for (const char* name : {"first.wav", "second.wav", "x.mwav"})
        EXPECT_TRUE(std::filesystem::exists(wav(name))) << name;
    EXPECT_EQ(window_->windowTitle().toStdString(), "x.midi - Orvastel (R1.0.13)");

    const std::string reference = dir_.file("reference");
    std::filesystem::create_directories(reference);
    // The command-line renderer gets the same INI file and the same seed, so its output for the
    // first song must match byte for byte.
    const std::string command = std::string(ORVASTEL_RENDER) + " --ini " + ini_ + " --seed 5 -o " + reference +
                                " " + songs[0] + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string mine = read_file(wav("first.wav"));
    // A 44-byte header plus 2 seconds of 22050 frames at 4 bytes each (16-bit stereo), 176444
    // bytes in all; the file must be longer than that.
    EXPECT_GT(mine.size(), 44u + 2 * 22050 * 4);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole WAV files.
    EXPECT_TRUE(mine == read_file(reference + "/first.wav"));
    // Later files carry the random state on, as the program does.
    EXPECT_TRUE(gui_boxes.empty());
}

TEST_F(Gui, OpenDialogOffersFourFiltersAndButtonsStepThroughTheList)
{
    choose_driver(1);
    const std::string a = song("a.mid", 1), b = song("b.mid", 1);
    QStringList filters;
    when_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        filters = dialog->nameFilters();
        EXPECT_EQ(dialog->selectedNameFilter(), "MIDI file (*.mid)");
        dialog->setDirectory(QString::fromStdString(dir_.path().string()));
        // Several names are given the way a user types them into the name field, each in quotes.
        dialog->selectFile("\"a.mid\" \"b.mid\"");
        // accept() is protected in QFileDialog, so it is called by name through the meta object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    window_->menu_action(CMD_OPEN)->trigger();
    EXPECT_EQ(filters, (QStringList{"MIDI file (*.mid)", "WAV file (*.wav)", "Config file (*.cfg)", "All files (*)"}));
    // Opening files only fills the list; unlike a drop, it does not start playing.
    ASSERT_EQ(player.play_count, 2);
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(window_->windowTitle().toStdString(), "a.mid - Orvastel (R1.0.13)");

    QTest::mouseClick(window_->button(CMD_NEXT), Qt::LeftButton);
    EXPECT_EQ(window_->windowTitle().toStdString(), "b.mid - Orvastel (R1.0.13)");
    QTest::mouseClick(window_->button(CMD_PREVIOUS), Qt::LeftButton);
    EXPECT_EQ(player.play_index, 0);
    // Held skips and pause do nothing while idle.
    QTest::mousePress(window_->button(CMD_SKIP_FORWARD), Qt::LeftButton);
    // Time for a held button to act, if it were going to.
    handle_events(20);
    QTest::mouseRelease(window_->button(CMD_SKIP_FORWARD), Qt::LeftButton);
    EXPECT_EQ(player.pending_command, CC_NONE);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_EQ(player.paused, 0);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);

    QTest::mouseClick(window_->button(CMD_PLAY), Qt::LeftButton);
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(wav("a.wav")));
    EXPECT_TRUE(std::filesystem::exists(wav("b.wav")));
    // Stop is pressed with nothing playing any more, and the status line must end up blank.
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
    EXPECT_EQ(window_->status_text().trimmed().toStdString(), "");
}

TEST_F(Gui, OutputMenuMovesItsCheckMarkOnlyWhileIdle)
{
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
    EXPECT_FALSE(window_->menu_action(CMD_DRIVER_FIRST + 1)->isChecked());
    choose_driver(1);
    EXPECT_FALSE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST + 1)->isChecked());
    pause_at(1);   // a song that stays playing, however fast it renders
    drop(window_.get(), {song("long.mid", 120)});
    // A waiting play thread still counts as playing, so the refusal below is tested against a song
    // that cannot end meanwhile.
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }));
    ASSERT_EQ(engine.playing, 1);
    choose_driver(0);   // refused while a song plays
    EXPECT_EQ(engine.current_output, &engine.wav_file_driver);
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST + 1)->isChecked());
    EXPECT_FALSE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
    // Checked without waiting: the click on Stop returns only after the song has been stopped.
    EXPECT_EQ(engine.playing, 0);
    choose_driver(0);
    EXPECT_EQ(engine.current_output, &engine.wave_out_driver);
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
}

TEST_F(Gui, GeneralSetupAppliedAndCancelled)
{
    dir_.write("patches/alt.cfg", "bank 0\n0 pad\n");
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "General  Configuration");
        EXPECT_EQ(modal->size(), QSize(176, 205));
        child<QLineEdit>(modal, 101)->setText("alt.cfg");
        // A folder that does not exist. The other fields are still applied, the old patch path
        // stays and one box reports it.
        child<QLineEdit>(modal, 102)->setText(QString::fromStdString(dir_.file("missing")));
        // Inside this lambda the name hides the global on_top setting, which is what the checks
        // after the dialog read.
        auto* on_top = child<QCheckBox>(modal, 103);
        EXPECT_EQ(on_top->layoutDirection(), Qt::RightToLeft);   // text left of the box
        on_top->setChecked(true);
        QTest::mouseClick(child<QPushButton>(modal, 1), Qt::LeftButton);
    });
    window_->menu_action(CMD_GENERAL_SETUP)->trigger();
    EXPECT_STREQ(patch_config, "alt.cfg");
    EXPECT_STREQ(patch_path, patches_.c_str());
    EXPECT_EQ(on_top, 1);
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_EQ(gui_boxes.size(), 1u);
    EXPECT_EQ(gui_boxes[0].text, "Unable to open Patch Path");
    EXPECT_EQ(gui_boxes[0].caption, "Orvastel");
    // Pressing OK also writes the new setting to the INI file.
    EXPECT_NE(read_file(ini_).find("PatchConfig=alt.cfg"), std::string::npos);

    // The same dialog again, showing the applied values; button 2 cancels, so neither edit may
    // reach the settings.
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(child<QLineEdit>(modal, 101)->text(), "alt.cfg");
        child<QLineEdit>(modal, 101)->setText("test.cfg");
        child<QCheckBox>(modal, 103)->setChecked(false);
        QTest::mouseClick(child<QPushButton>(modal, 2), Qt::LeftButton);
    });
    window_->menu_action(CMD_GENERAL_SETUP)->trigger();
    EXPECT_STREQ(patch_config, "alt.cfg");
    EXPECT_EQ(on_top, 1);
}

TEST_F(Gui, OutputSetupAppliedAndCancelled)
{
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "Output  Configuration");
        EXPECT_EQ(modal->size(), QSize(468, 284));
        EXPECT_TRUE(child<QRadioButton>(modal, 1002)->isChecked());   // General
        EXPECT_TRUE(child<QRadioButton>(modal, 1403)->isChecked());   // 22050
        EXPECT_TRUE(child<QRadioButton>(modal, 105)->isChecked());    // stereo
        // Each set is exclusive on its own.
        QTest::mouseClick(child<QRadioButton>(modal, 1401), Qt::LeftButton);
        QTest::mouseClick(child<QRadioButton>(modal, 1104), Qt::LeftButton);
        EXPECT_TRUE(child<QRadioButton>(modal, 105)->isChecked());
        EXPECT_TRUE(child<QRadioButton>(modal, 1104)->isChecked());
        EXPECT_FALSE(child<QRadioButton>(modal, 1403)->isChecked());
        EXPECT_TRUE(child<QRadioButton>(modal, 2403)->isChecked());
        // Three entries that are not taken as typed. 1230 becomes 1225, which divides 44100
        // exactly (36 times); a polyphony of 300 becomes 128 and a reverb time of 300 becomes 250.
        child<QLineEdit>(modal, 109)->setText("1230");
        child<QLineEdit>(modal, 1110)->setText("300");
        child<QLineEdit>(modal, 502)->setText("300");
        child<QCheckBox>(modal, 501)->setChecked(true);
        QTest::mouseClick(child<QPushButton>(modal, 1), Qt::LeftButton);
    });
    window_->menu_action(CMD_OUTPUT_OPTIONS)->trigger();
    EXPECT_EQ(engine.wave_out_driver.rate, 44100);
    EXPECT_EQ(engine.wave_out_driver.envelope_rate, 1225);
    EXPECT_EQ(engine.wav_file_driver.encoding & ENCODING_MONO, ENCODING_MONO);
    EXPECT_EQ(engine.wav_file_driver.polyphony, 128);
    EXPECT_EQ(engine.reverb_time, 250);
    EXPECT_EQ(engine.effects, 1);
    EXPECT_EQ(engine.control_rate, 1225);

    when_modal([&](QWidget* modal) {
        // The dialog shows the adjusted rate, not the 1230 typed before.
        EXPECT_EQ(child<QLineEdit>(modal, 109)->text(), "1225");
        child<QLineEdit>(modal, 110)->setText("5");
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    window_->menu_action(CMD_OUTPUT_OPTIONS)->trigger();
    EXPECT_EQ(engine.wave_out_driver.polyphony, 32);
}

TEST_F(Gui, AboutBoxNamesTheProgram)
{
    QString text;
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "About Orvastel");
        EXPECT_EQ(modal->size(), QSize(302, 153));
        // The text is gathered over all labels of the box, so the check below covers every word
        // and their order.
        for (QLabel* label : modal->findChildren<QLabel*>())
            text += label->text();
        QTest::mouseClick(child<QPushButton>(modal, 1), Qt::LeftButton);
    });
    window_->menu_action(CMD_ABOUT)->trigger();
    EXPECT_EQ(text, "Orvastel R1.0.13");
}

// A name with a newline stays one name on its way to the first instance.
TEST_F(Gui, SecondInstanceHandsItsFilesToTheFirst)
{
    choose_driver(1);
    const std::string a = song("line1\nline2.mid", 1);
    QProcess second;
    second_start(second, {QString::fromStdString(a)});
    // The child's end is noticed through events, so its state changes only while the loop runs.
    ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The child may end before this process has read its request, hence a wait of its own for the
    // list to fill.
    ASSERT_TRUE(wait_until([] { return player.play_count == 1; }, 20));
    EXPECT_EQ(player.play_list[0], a);
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(wav("line1\nline2.wav")));
    // Would exist if the name had been cut at its newline.
    EXPECT_FALSE(std::filesystem::exists(wav("line1.wav")));
    EXPECT_EQ(window_->windowTitle().toStdString(), "line1\nline2.mid - Orvastel (R1.0.13)");
}

TEST(HandOver, AnyNameSurvivesTheFraming)
{
    // The empty list, a plain name, and names with newlines, a carriage return and bytes that are
    // not valid UTF-8.
    const std::vector<std::vector<std::string>> lists = {
        {}, {"/a.mid"}, {"/music/line1\nline2.mid", "/x/\xff\xfe name.mid", "/\r\n.mid"}};
    for (const auto& files : lists) {
        // Even the empty list must give at least one byte, or the shortened request below could
        // not be told from the whole one.
        const QByteArray bytes = request_bytes(files);
        EXPECT_EQ(request_files(bytes), files);
        // Cut short (a start that died half-way): no names.
        EXPECT_EQ(request_files(bytes.left(bytes.size() - 1)), std::nullopt);
    }
    EXPECT_EQ(request_files(QByteArray("/a.mid\n", 7)), std::nullopt);   // the old framing
    // The length is passed because the text holds zero bytes: 6 + 2 + 6 + 2 = 16. A pair of zeros
    // between two names makes the whole request invalid.
    EXPECT_EQ(request_files(QByteArray("/a.mid\0\0/b.mid\0\0", 16)), std::nullopt);
}

// The hang: a hand-over while the play thread's box is up used to stop the song from
// inside the box, waiting for the thread that waited for the box. Now it waits for
// the answer, then plays.
TEST_F(Gui, AHandOverWhileAnErrorBoxIsUpPlaysOnceItIsAnswered)
{
    choose_driver(1);
    // SetUp had boxes recorded without showing them; this test needs one that stays up and blocks.
    install_display_hooks();   // the real, modal boxes
    const std::string junk = dir_.write("notmidi.mid", "a text file, renamed");
    const std::string handed = song("handed.mid", 1);
    QProcess second;
    QString box_text;
    // Starts as true, so the test also fails if the box never appears and the action never runs.
    bool played_under_box = true;
    when_modal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        box_text = box->text();
        second_start(second, {QString::fromStdString(handed)});
        // The child has gone and its request is here but not yet acted on, which is the state
        // under test.
        EXPECT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning && requests_waiting(); }));
        // Either sign would mean that the hand-over got through: the current song was stopped, or
        // its list was replaced.
        played_under_box = engine.playing == 0 || player.play_list != std::vector<std::string>{junk};
        box->accept();
    });
    drop(window_.get(), {junk});
    // Being idle is not enough, since there may be such a moment between the refused file and the
    // one handed over; the output file shows that the second has had its turn.
    ASSERT_TRUE(wait_until([&] {
        return engine.playing == 0 && !player.play_thread.joinable() && std::filesystem::exists(wav("handed.wav"));
    }));
    EXPECT_EQ(box_text, "Not a MIDI file");
    EXPECT_FALSE(played_under_box);
    EXPECT_EQ(player.play_list, (std::vector<std::string>{handed}));
    // More than a bare WAV header, so sound was written.
    EXPECT_GT(std::filesystem::file_size(wav("handed.wav")), 44u);
}

TEST_F(Gui, AHandOverWaitsForTheOpenDialog)
{
    choose_driver(1);
    const std::string a = song("a.mid", 1), handed = song("handed.mid", 1);
    QProcess second;
    bool played_under_dialog = true;
    when_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        second_start(second, {QString::fromStdString(handed)});
        // Runs inside the dialog's event loop, where the request arrives but has to be held back.
        EXPECT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning && requests_waiting(); }));
        played_under_dialog = engine.playing != 0;
        dialog->setDirectory(QString::fromStdString(dir_.path().string()));
        dialog->selectFile("a.mid");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    window_->menu_action(CMD_OPEN)->trigger();
    EXPECT_FALSE(played_under_dialog);
    // No events are handled between the dialog's end and this check, so the list is still the one
    // chosen in the dialog.
    EXPECT_EQ(player.play_list, (std::vector<std::string>{a}));
    ASSERT_TRUE(wait_until([&] {
        return engine.playing == 0 && !player.play_thread.joinable() && std::filesystem::exists(wav("handed.wav"));
    }));
    EXPECT_EQ(player.play_list, (std::vector<std::string>{handed}));
    // The opened song was only listed, and the hand-over replaced the list before anything played
    // it.
    EXPECT_FALSE(std::filesystem::exists(wav("a.wav")));
}

TEST_F(Gui, DropsAreTakenAsCopiesAndOnlyOfLocalFiles)
{
    choose_driver(1);
    const std::string a = song("a.mid", 1);
    // The source proposes a move; playing never moves a file.
    const DropResult local = drop_urls(window_.get(), {QUrl::fromLocalFile(QString::fromStdString(a))},
                                       Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    EXPECT_TRUE(local.entered);
    EXPECT_TRUE(local.dropped);
    // The source is told that a copy was made; on hearing of a move it might delete its file.
    EXPECT_EQ(local.action, Qt::CopyAction);
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(a));

    // One remote address among the URLs refuses the whole drop, the local file included.
    const DropResult remote = drop_urls(window_.get(), {QUrl::fromLocalFile(QString::fromStdString(a)),
                                                        QUrl(QStringLiteral("https://example.org/b.mid"))});
    EXPECT_FALSE(remote.dropped);
    handle_events(10);
    EXPECT_TRUE(window_->message_window()->toPlainText().contains(
        "Drop refused: only local files can be played (https://example.org/b.mid)"))
        << window_->message_window()->toPlainText().toStdString();
    EXPECT_EQ(engine.playing, 0);
    EXPECT_EQ(player.play_list, (std::vector<std::string>{a}));
    // A drag that offers no copy is refused from the start.
    EXPECT_FALSE(drop_urls(window_.get(), {QUrl::fromLocalFile(QString::fromStdString(a))}, Qt::MoveAction,
                           Qt::MoveAction).entered);
}

// A stop signal ends the program as Exit does, closing a dialog that is up: the WAV
// file being written gets its true sizes.
TEST_F(Gui, StopSignalClosesTheWavFileWhole)
{
    // Passing no new action to sigaction only reads the present one, so the test can look without
    // changing anything.
    struct sigaction inherited {};
    ::sigaction(SIGTERM, nullptr, &inherited);
    if (inherited.sa_handler == SIG_IGN)
        GTEST_SKIP() << "SIGTERM is ignored in this process, and stays so";
    choose_driver(1);
    // Set before the song is handed over, so the time display is already replaced when the play
    // thread starts.
    pause_at(5);   // mid-file, however fast the render runs
    window_->take_files({QString::fromStdString(song("long.mid", 600))});
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }));
    // Must come before the signal is sent: the default action of SIGTERM would end the whole test
    // process.
    window_->watch_stop_signals();
    // Sent from inside the About box, so the exit has to close a modal dialog first.
    when_modal([](QWidget*) { ::kill(::getpid(), SIGTERM); });
    window_->menu_action(CMD_ABOUT)->trigger();   // closed by the signal's exit
    ASSERT_TRUE(wait_until([&] { return engine.playing == 0 && !window_->isVisible(); }));
    EXPECT_EQ(stop_signal(), SIGTERM);
    // The request is kept for the whole process and would otherwise still stand in the tests that
    // follow.
    clear_stop_request();
    const std::string bytes = read_file(wav("long.wav"));
    // The song was paused at 5 seconds, so at least 5 * 22050 * 4 = 441000 bytes of sound must
    // follow the header.
    ASSERT_GT(bytes.size(), 44u + 5 * 22050 * 4);
    uint32_t riff = 0, data = 0;
    // The RIFF size at offset 4 leaves out the first 8 bytes of the file, and the data size at
    // offset 40 leaves out the 44-byte header. For a file of 441048 bytes they are 441040 and
    // 441004.
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, bytes.size() - 44);
    EXPECT_LT(bytes.size(), 44u + 600 * 22050 * 4);   // stopped, not played to its end
}

TEST_F(Gui, MinimisingHidesTheDebugMessageWindow)
{
    debug = 1;
    on_top = 1;
    window_->message_window()->show();
    window_->showMinimized();
    // The change of window state is handled through events, so it needs a moment before the check.
    handle_events(20);
    EXPECT_FALSE(window_->message_window()->isVisible());
    window_->showNormal();
    handle_events(20);
    EXPECT_TRUE(window_->message_window()->isVisible());
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
    // These are globals shared by all tests of the process. The EXPECT checks above do not leave
    // the function, so the reset is always reached.
    debug = 0;
    on_top = 0;
}

// One line for each instrument the patch set lacks, naming the song and what plays instead.
TEST_F(Gui, MissingInstrumentsGetAMessageLineEach)
{
    choose_driver(1);
    MidiTrack track;
    // Channel 0 plays program 40 and channel 9, the drum channel, plays key 50; the patch set has
    // neither. Channel 1 keeps its default program, which is there, so two lines are expected for
    // three notes.
    track.program(0, 0, 40).note_on(0, 0, 60, 100).note_on(0, 9, 50, 100).note_on(0, 1, 64, 100);
    track.note_off(96, 0, 60).note_off(0, 9, 50).note_off(0, 1, 64).end();
    const std::string lacking = dir_.write("lacking.mid", midi_file(0, 96, {track}));
    drop(window_.get(), {lacking, song("whole.mid", 1)});
    ASSERT_TRUE(wait_until([] { return engine.playing == 0 && !player.play_thread.joinable(); }));
    // Lets messages sent from the play thread reach the window before its text is read.
    handle_events(10);
    const QStringList lines = window_->message_window()->toPlainText().split('\n');
    QStringList missing;
    for (const QString& line : lines)
        if (line.contains("instrument missing"))
            missing.push_back(line);
    EXPECT_EQ(missing, (QStringList{"lacking.mid: instrument missing: bank 0 program 40 -> silence",
                                    "lacking.mid: instrument missing: drum set 0 key 50 -> silence"}));
}

// The message window has a sizing frame of its own: it can be moved, resized and closed.
TEST_F(Gui, MessageWindowHasASizingFrame)
{
    QPlainTextEdit* messages = window_->message_window();
    // A widget may have a parent and still be a window; this one must have its own frame and not
    // sit inside the main window.
    EXPECT_TRUE(messages->isWindow());
    EXPECT_FALSE(messages->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(messages->size(), QSize(500, 200));
    EXPECT_EQ(messages->y(), 30);
    EXPECT_NE(messages->minimumSize(), messages->maximumSize());   // resizable
    messages->show();
    messages->resize(600, 300);
    EXPECT_EQ(messages->size(), QSize(600, 300));
    messages->close();
    EXPECT_FALSE(messages->isVisible());
    EXPECT_TRUE(window_->isVisible());   // closing it leaves the program running
}

TEST_F(Gui, VolumeSliderPassesPageStepsNotArrowKeys)
{
    QSlider* volume = window_->volume_slider();
    EXPECT_EQ(volume->value(), 70);
    volume->setFocus();
    QTest::keyClick(volume, Qt::Key_Right);
    // The arrow key moves the slider from the 70 of the INI file to 71, but no command goes to the
    // player.
    EXPECT_EQ(volume->value(), 71);
    EXPECT_EQ(player.pending_command, CC_NONE);
    volume->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(player.pending_command, CC_VOLUME);
    // The change counts from the last volume passed on, not from the slider's previous place: 71 +
    // 10 = 81, and 81 - 70 = 11.
    EXPECT_EQ(player.volume_change, 11);
    // The position slider snaps back.
    QSlider* position = window_->position_slider();
    position->triggerAction(QAbstractSlider::SliderPageStepAdd);
    handle_events(10);
    EXPECT_EQ(position->value(), 0);
}

// These need the wave-out driver on SDL's disk device.
TEST_F(Gui, PlayPauseNextStopThroughClicksInRealTime)
{
    if (!realtime_driver_available())
        GTEST_SKIP() << "the wave-out driver cannot open the audio device yet";
    drop(window_.get(), {song("one.mid", 30), song("two.mid", 30)});
    ASSERT_TRUE(wait_until([] { return 60 * player.elapsed_minutes + player.elapsed_seconds >= 1; }));
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_EQ(player.paused, 1);
    // The block under way may still report its time; once the thread waits, none comes.
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }));
    const int32_t held = 60 * player.elapsed_minutes + player.elapsed_seconds;
    // Longer than one second, the finest step of the elapsed time, so a song still running would
    // show.
    handle_events(1500);
    EXPECT_EQ(60 * player.elapsed_minutes + player.elapsed_seconds, held);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_EQ(player.paused, 0);
    QTest::mouseClick(window_->button(CMD_NEXT), Qt::LeftButton);
    // Next is carried out by the play thread in its own time while a song plays, so the title is
    // waited for.
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("two.mid"); }));
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
    EXPECT_EQ(engine.playing, 0);
    // Stop keeps the place in the list.
    EXPECT_EQ(player.play_index, 1);
}

// A skip shows as a jump between two consecutive position reports, which otherwise
// differ by at most one block (8192 samples): counted that way, not by the clock, the test holds
// however slowly a loaded machine plays.
TEST_F(Gui, HeldSkipForwardAdvancesInThreeSecondSteps)
{
    if (!realtime_driver_available())
        GTEST_SKIP() << "the wave-out driver cannot open the audio device yet";
    // Called before the drop, so the song's first report is recorded too.
    record_times();
    drop(window_.get(), {song("long.mid", 600)});
    ASSERT_TRUE(wait_until([] { return player.elapsed_seconds >= 1; }));
    // Counts the jumps from index `from` on. Each report is compared with the one before it, so
    // the index starts at 1 or later.
    const auto jumps = [this](size_t from = 0) {
        const std::vector<int32_t> t = reported_times();
        int32_t count = 0;
        for (size_t i = std::max<size_t>(from, 1); i < t.size(); ++i) {
            // One or more skips of three seconds each, landing near event times.
            count += t[i] - t[i - 1] > 2 * 22050 ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(jumps(), 0);
    QToolButton* forward = window_->button(CMD_SKIP_FORWARD);
    QTest::mousePress(forward, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return jumps() >= 3; }));
    QTest::mouseRelease(forward, Qt::LeftButton);
    // A skip asked for just before the release may still land at the next poll.
    const size_t released = reported_times().size();
    // Eight more reports leave six pairs to compare once the first two are passed over for a late
    // skip.
    ASSERT_TRUE(wait_until([&] { return reported_times().size() >= released + 8; }));
    EXPECT_EQ(jumps(released + 2), 0);   // released: no further step

    // The record still holds the jumps made while the button was held, so the click must raise the
    // count above this.
    const int32_t before = jumps();
    QTest::mouseClick(forward, Qt::LeftButton);   // a short click: at least one step
    EXPECT_TRUE(wait_until([&] { return jumps() > before; }));
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
}

}  // namespace
