// Writes PNGs of the main window, the message window and the three dialogs into the
// build tree (ORVASTEL_SCREENSHOT_DIR), for a person to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include <QPixmap>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "app/main_commands.h"
#include "app/qt/dialogs.h"
#include "app/status_display.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "tests/app/qt/gui_fixture.h"
#include "tests/support/test_engine.h"

namespace {

QSize save(QWidget* widget, const char* name)
{
    std::filesystem::create_directories(ORVASTEL_SCREENSHOT_DIR);
    const QPixmap shot = widget->grab();
    EXPECT_TRUE(shot.save(QString::fromUtf8(ORVASTEL_SCREENSHOT_DIR) + "/" + name));
    return shot.size();
}

TEST_F(Gui, Screenshots)
{
    EXPECT_EQ(save(window_.get(), "main_idle.png").width(), 414);

    choose_driver(1);
    pause_at(5);   // the time held still at 5 s, however fast the render runs
    window_->take_files({QString::fromStdString(song("playing.mid", 120))});
    ASSERT_TRUE(wait_until([] { return play_thread_waiting(); }, 120));
    window_->button(CMD_PAUSE)->setChecked(true);   // as the user's pause would show
    ASSERT_TRUE(wait_until([&] { return window_->status_text().contains(" 0:05  of  1:59"); }, 120))
        << window_->status_text().toStdString();
    save(window_.get(), "main_playing.png");
    QTest::mouseClick(window_->button(CMD_STOP), Qt::LeftButton);

    engine.control_interface->message("%s: line %d: erc 41000 ", "example.cfg", 3);
    engine.control_interface->message("Unable to Open Audio Device");
    window_->message_window()->show();
    handle_events(20);
    EXPECT_EQ(save(window_->message_window(), "message_window.png"), QSize(500, 200));

    GeneralDialog general(window_.get());
    general.show();
    handle_events(20);
    EXPECT_EQ(save(&general, "dialog_301.png"), QSize(176, 205));
    OutputDialog output(window_.get());
    output.show();
    handle_events(20);
    EXPECT_EQ(save(&output, "dialog_302.png"), QSize(468, 284));
    AboutDialog about(window_.get());
    about.show();
    handle_events(20);
    EXPECT_EQ(save(&about, "dialog_300.png"), QSize(302, 153));
}

}  // namespace
