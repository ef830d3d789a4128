/*
 * Holds one process-wide engine pointer that is lent, withdrawn with null, never owned.
 */
#include "app/shell_engine.h"

#include <cstdlib>

namespace {
Engine* lent_engine = nullptr;
}  // namespace

void lend_engine_to_shell(Engine* engine) { lent_engine = engine; }

Engine& shell_engine()
{
    if (lent_engine == nullptr)
        std::abort();
    return *lent_engine;
}
