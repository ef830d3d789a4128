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

// SIGTSTP and SIGCONT for a terminal program that suspends itself: the handlers only
// note the signal and wake the pipe of stop_wake_fd(), so that the program can put its
// terminal back before it stops. Needs install_stop_signals() first, for the pipe. A
// SIGTSTP inherited as ignored (a shell without job control) stays ignored.
void install_job_control_signals();
// True once for each SIGTSTP (or request_suspend) since the last call.
[[nodiscard]] bool take_suspend_request();
// True once after the process was continued (SIGCONT) since the last call.
[[nodiscard]] bool take_continued();
// What the SIGTSTP handler does (nothing while SIGTSTP is ignored), for Ctrl-Z too.
void request_suspend();
// Stops the process as SIGTSTP's default action does and returns once it is continued
// (at once in an orphaned process group, which the system never stops); false without
// trying when SIGTSTP was inherited as ignored.
bool suspend_process();
