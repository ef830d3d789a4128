#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include "output/drivers.h"
#include "records/engine.h"

// ctest lists the tests without their environment: headless unless told otherwise.
int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    testing::InitGoogleTest(&argc, argv);
    engine.current_output = engine.output_drivers[0];
    return RUN_ALL_TESTS();
}
