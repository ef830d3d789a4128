#include <gtest/gtest.h>

#include "output/drivers.h"
#include "records/engine.h"

// Every test program starts as the desktop program does: the first driver current.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    engine.current_output = engine.output_drivers[0];
    return RUN_ALL_TESTS();
}
