/*
 * Defines one engine in static storage, which zeroes members without an initializer.
 */
#include "records/engine.h"

Engine engine;
