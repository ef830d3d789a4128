// The engine the shell works on. The front end creates and owns it, and lends it here
// for its whole run; the window thread and the play thread share it (the play thread
// only between its start and its join, which the shell orders).
#pragma once

struct Engine;

void lend_engine_to_shell(Engine* engine);   // null: lent no more
// The engine lent; calling it with none lent is a front end's fault and aborts.
Engine& shell_engine();
