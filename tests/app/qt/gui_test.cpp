#include <gtest/gtest.h>

#include <sys/wait.h>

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
#include "app/settings.h"
#include "app/status_display.h"
#include "output/drivers.h"
#include "records/engine_state.h"
#include "records/random.h"
#include "tests/app/qt/gui_fixture.h"

namespace {

void drop(QWidget* target, const std::vector<std::string>& files)
{
    QList<QUrl> urls;
    for (const std::string& f : files)
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f)));
    QMimeData mime;
    mime.setUrls(urls);
    // As a drag from a file manager arrives: it enters, then drops.
    QDragEnterEvent enter(QPoint(100, 30), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(100, 30), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

template <typename W>
W* child(QWidget* parent, int id)
{
    return parent->findChild<W*>(QString::number(id));
}

TEST_F(Gui, DropOfThreeSongsWritesThreeWavFiles)
{
    choose_driver(1);
    ASSERT_EQ(current_output, &wav_file_driver);
    random_state = 5;   // the clock's seed, fixed for the comparison
    const std::vector<std::string> songs = {song("first.mid", 2), song("second.mid", 2), song("x.midi", 1)};
    drop(window_.get(), songs);
    ASSERT_TRUE(wait_until([] { return playing == 0 && !player.play_thread.joinable(); }));
    for (const char* name : {"first.wav", "second.wav", "x.mwav"})
        EXPECT_TRUE(std::filesystem::exists(wav(name))) << name;
    EXPECT_EQ(window_->windowTitle().toStdString(), "x.midi - Orvastel (R1.0.13)");

    const std::string reference = dir_.file("reference");
    std::filesystem::create_directories(reference);
    const std::string command = std::string(ORVASTEL_RENDER) + " --ini " + ini_ + " --seed 5 -o " + reference +
                                " " + songs[0] + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string mine = read_file(wav("first.wav"));
    EXPECT_GT(mine.size(), 44u + 2 * 22050 * 4);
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
        dialog->selectFile("\"a.mid\" \"b.mid\"");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    window_->menu_action(CMD_OPEN)->trigger();
    EXPECT_EQ(filters, (QStringList{"MIDI file (*.mid)", "WAV file (*.wav)", "Config file (*.cfg)", "All files (*)"}));
    ASSERT_EQ(player.play_count, 2);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(window_->windowTitle().toStdString(), "a.mid - Orvastel (R1.0.13)");

    QTest::mouseClick(window_->button(CMD_NEXT), Qt::LeftButton);
    EXPECT_EQ(window_->windowTitle().toStdString(), "b.mid - Orvastel (R1.0.13)");
    QTest::mouseClick(window_->button(CMD_PREVIOUS), Qt::LeftButton);
    EXPECT_EQ(player.play_index, 0);
    // Held skips and pause do nothing while idle.
    QTest::mousePress(window_->button(CMD_SKIP_FORWARD), Qt::LeftButton);
    handle_events(20);
    QTest::mouseRelease(window_->button(CMD_SKIP_FORWARD), Qt::LeftButton);
    EXPECT_EQ(player.pending_command, CC_NONE);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_EQ(player.paused, 0);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);

    QTest::mouseClick(window_->button(CMD_PLAY), Qt::LeftButton);
    ASSERT_TRUE(wait_until([] { return playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(wav("a.wav")));
    EXPECT_TRUE(std::filesystem::exists(wav("b.wav")));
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
    drop(window_.get(), {song("long.mid", 120)});
    ASSERT_EQ(playing, 1);
    choose_driver(0);   // refused while a song plays
    EXPECT_EQ(current_output, &wav_file_driver);
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST + 1)->isChecked());
    EXPECT_FALSE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
    EXPECT_EQ(playing, 0);
    choose_driver(0);
    EXPECT_EQ(current_output, &wave_out_driver);
    EXPECT_TRUE(window_->menu_action(CMD_DRIVER_FIRST)->isChecked());
}

TEST_F(Gui, GeneralSetupAppliedAndCancelled)
{
    dir_.write("patches/alt.cfg", "bank 0\n0 pad\n");
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "General  Configuration");
        EXPECT_EQ(modal->size(), QSize(176, 205));
        child<QLineEdit>(modal, 101)->setText("alt.cfg");
        child<QLineEdit>(modal, 102)->setText(QString::fromStdString(dir_.file("missing")));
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
    EXPECT_NE(read_file(ini_).find("PatchConfig=alt.cfg"), std::string::npos);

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
        child<QLineEdit>(modal, 109)->setText("1230");
        child<QLineEdit>(modal, 1110)->setText("300");
        child<QLineEdit>(modal, 502)->setText("300");
        child<QCheckBox>(modal, 501)->setChecked(true);
        QTest::mouseClick(child<QPushButton>(modal, 1), Qt::LeftButton);
    });
    window_->menu_action(CMD_OUTPUT_OPTIONS)->trigger();
    EXPECT_EQ(wave_out_driver.rate, 44100);
    EXPECT_EQ(wave_out_driver.envelope_rate, 1225);
    EXPECT_EQ(wav_file_driver.encoding & ENCODING_MONO, ENCODING_MONO);
    EXPECT_EQ(wav_file_driver.polyphony, 128);
    EXPECT_EQ(reverb_time, 250);
    EXPECT_EQ(effects, 1);
    EXPECT_EQ(control_rate, 1225);

    when_modal([&](QWidget* modal) {
        EXPECT_EQ(child<QLineEdit>(modal, 109)->text(), "1225");
        child<QLineEdit>(modal, 110)->setText("5");
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    window_->menu_action(CMD_OUTPUT_OPTIONS)->trigger();
    EXPECT_EQ(wave_out_driver.polyphony, 32);
}

TEST_F(Gui, AboutBoxNamesTheProgram)
{
    QString text;
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "About Orvastel");
        EXPECT_EQ(modal->size(), QSize(302, 153));
        for (QLabel* label : modal->findChildren<QLabel*>())
            text += label->text();
        QTest::mouseClick(child<QPushButton>(modal, 1), Qt::LeftButton);
    });
    window_->menu_action(CMD_ABOUT)->trigger();
    EXPECT_EQ(text, "Orvastel R1.0.13");
}

TEST_F(Gui, SecondInstanceHandsItsFilesToTheFirst)
{
    choose_driver(1);
    const std::string a = song("handed.mid", 1);
    QProcess second;
    second.start(QString::fromUtf8(ORVASTEL_PROGRAM), {QString::fromStdString(a)});
    ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(wait_until([] { return player.play_count == 1; }, 5));
    EXPECT_EQ(player.play_list[0], a);
    ASSERT_TRUE(wait_until([] { return playing == 0 && !player.play_thread.joinable(); }));
    EXPECT_TRUE(std::filesystem::exists(wav("handed.wav")));
}

TEST_F(Gui, MinimisingHidesTheDebugMessageWindow)
{
    debug = 1;
    on_top = 1;
    window_->message_window()->show();
    window_->showMinimized();
    handle_events(20);
    EXPECT_FALSE(window_->message_window()->isVisible());
    window_->showNormal();
    handle_events(20);
    EXPECT_TRUE(window_->message_window()->isVisible());
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
    debug = 0;
    on_top = 0;
}

TEST_F(Gui, VolumeSliderPassesPageStepsNotArrowKeys)
{
    QSlider* volume = window_->volume_slider();
    EXPECT_EQ(volume->value(), 70);
    volume->setFocus();
    QTest::keyClick(volume, Qt::Key_Right);
    EXPECT_EQ(volume->value(), 71);
    EXPECT_EQ(player.pending_command, CC_NONE);
    volume->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(player.pending_command, CC_VOLUME);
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
    const int32_t held = player.elapsed_seconds;
    handle_events(1500);
    EXPECT_EQ(player.elapsed_seconds, held);
    QTest::mouseClick(window_->button(CMD_PAUSE), Qt::LeftButton);
    EXPECT_EQ(player.paused, 0);
    QTest::mouseClick(window_->button(CMD_NEXT), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window_->windowTitle().startsWith("two.mid"); }));
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(player.play_index, 1);
}

TEST_F(Gui, HeldSkipForwardAdvancesInThreeSecondSteps)
{
    if (!realtime_driver_available())
        GTEST_SKIP() << "the wave-out driver cannot open the audio device yet";
    drop(window_.get(), {song("long.mid", 120)});
    ASSERT_TRUE(wait_until([] { return player.elapsed_seconds >= 1; }));
    const auto elapsed = [] { return 60 * player.elapsed_minutes + player.elapsed_seconds; };
    QToolButton* forward = window_->button(CMD_SKIP_FORWARD);
    // The song plays in real time, a little ahead of what is heard: within 4 s it could
    // not pass 9 s beyond this without skipping. The bounds leave room for a loaded machine.
    const int32_t before = elapsed();
    QTest::mousePress(forward, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return elapsed() >= before + 9; }, 4)) << elapsed() - before;
    QTest::mouseRelease(forward, Qt::LeftButton);
    handle_events(1500);   // a skip asked for just before the release may still land
    const int32_t after = elapsed();
    handle_events(1500);
    EXPECT_LE(elapsed() - after, 3);   // released: real time again, no further step
    const int32_t clicked = elapsed();
    QTest::mouseClick(forward, Qt::LeftButton);   // a short click: at least one step
    EXPECT_TRUE(wait_until([&] { return elapsed() >= clicked + 4; }, 1.5)) << elapsed() - clicked;
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);
}

}  // namespace
