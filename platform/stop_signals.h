// SIGINT, SIGTERM and SIGHUP as one stop request, shared by every front end and looked
// at by the loaders between steps, so that a stop during start-up or a long load is
// answered within a fraction of a second.
#pragma once

// Installs the handlers (once; later calls do nothing). A signal whose disposition is
// inherited as ignored (nohup, a background job of a script) stays ignored. The handlers
// only store the request and write one byte to the wake pipe: any thread may take them.
void install_stop_signals();

// True once a stop was requested; async-signal-safe.
[[nodiscard]] bool stop_requested();
// The first stop's signal number, 0 before any (or for a stop requested with 0).
[[nodiscard]] int stop_signal();
// Readable once a stop was requested, for poll() or a socket notifier; -1 before
// install_stop_signals() or when the pipe could not be made.
[[nodiscard]] int stop_wake_fd();

// What a handler does: the first request keeps its number.
void request_stop(int signal);
// Forgets the request and empties the wake pipe, for a front end that goes on after a stop.
void clear_stop_request();
