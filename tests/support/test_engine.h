// The engine a test program holds, as a front end holds one: created before main, lent
// to the shell by the test programs' main, and kept to the end.
#pragma once
#include "records/engine.h"

extern Engine& engine;
