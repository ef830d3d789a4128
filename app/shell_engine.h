// The engine the shell works on. The front end creates and owns it, and lends it here
// for its whole run; the window thread and the play thread share it (the play thread
// only between its start and its join, which the shell orders).
#pragma once
#include "output/engine_setup.h"

struct Engine;

void lend_engine_to_shell(Engine* engine);   // null: lent no more
// The engine lent; calling it with none lent is a front end's fault and aborts.
Engine& shell_engine();

// A front end's engine for the shell: created and lent for the owner's lifetime, so that
// the front end needs nothing below the shell.
class ShellEngineOwner {
public:
    ShellEngineOwner() : engine_(create_engine()) { lend_engine_to_shell(engine_.get()); }
    ~ShellEngineOwner() { lend_engine_to_shell(nullptr); }
    ShellEngineOwner(const ShellEngineOwner&) = delete;
    ShellEngineOwner& operator=(const ShellEngineOwner&) = delete;

private:
    EngineHandle engine_;
};
