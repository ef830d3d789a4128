// The engine a fuzz target holds for its whole run.
#pragma once
#include "output/engine_setup.h"
#include "records/engine.h"

inline Engine& engine = *create_engine().release();
