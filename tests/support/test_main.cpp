#include <gtest/gtest.h>

#include "app/shell_engine.h"
#include "tests/support/test_engine.h"

// Every test program starts as the desktop program does: the first driver current.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    engine.current_output = engine.output_drivers[0];
    lend_engine_to_shell(&engine);
    return RUN_ALL_TESTS();
}
