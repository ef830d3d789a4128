#include "tests/support/test_engine.h"

#include "output/engine_setup.h"

// Kept for the whole run: the tests share it as the desktop's two threads do.
Engine& engine = *create_engine().release();
