#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include "app/shell_engine.h"
#include "tests/support/test_engine.h"

// ctest lists the tests without their environment: headless unless told otherwise.
int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // No session bus, unless a test starts its own: the windows never reach the desktop's.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvastel-tests-have-no-bus", 1);
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    testing::InitGoogleTest(&argc, argv);
    engine.current_output = engine.output_drivers[0];
    lend_engine_to_shell(&engine);
    return RUN_ALL_TESTS();
}
