#include "platform/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Lock-free words, so that the handlers may write them and any thread read them.
std::atomic<int> requested{0};
std::atomic<int> first_signal{0};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
std::atomic<int> suspend_wanted{0};
std::atomic<int> continued{0};
std::atomic<bool> suspend_ignored{false};   // inherited: Ctrl-Z then does nothing
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void wake()
{
    const int fd = wake_write.load();
    if (fd >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
        errno = saved;
    }
}

void on_stop_signal(int number) { request_stop(number); }
void on_suspend_signal(int) { request_suspend(); }

void on_continue_signal(int)
{
    continued.store(1);
    wake();
}

// Restarting calls: a library's thread that takes the signal must not see EINTR for it.
void install_handler(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
}

}  // namespace

void install_stop_signals()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read.store(pipe_fds[0]);
        wake_write.store(pipe_fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, number);
    action.sa_flags = 0;   // no SA_RESTART: a waiting read or poll returns to look at the request
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &action, nullptr);
    }
}

bool stop_requested() { return requested.load(std::memory_order_acquire) != 0; }

int stop_signal() { return first_signal.load(std::memory_order_acquire); }

int stop_wake_fd() { return wake_read.load(); }

void request_stop(int signal)
{
    int expected = 0;
    if (first_signal.load() == 0 && requested.load() == 0)
        first_signal.compare_exchange_strong(expected, signal);
    requested.store(1, std::memory_order_release);
    wake();
}

void clear_stop_request()
{
    requested.store(0);
    first_signal.store(0);
    const int fd = wake_read.load();
    if (fd >= 0) {
        char bytes[64];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    }
}

void install_job_control_signals()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    struct sigaction previous {};
    if (::sigaction(SIGTSTP, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
        suspend_ignored.store(true);
    else
        install_handler(SIGTSTP, on_suspend_signal);
    install_handler(SIGCONT, on_continue_signal);
}

bool take_suspend_request() { return suspend_wanted.exchange(0) != 0; }

bool take_continued() { return continued.exchange(0) != 0; }

void request_suspend()
{
    if (suspend_ignored.load())
        return;   // no job control: nobody could continue the process
    suspend_wanted.store(1);
    wake();
}

bool suspend_process()
{
    if (suspend_ignored.load())
        return false;
    struct sigaction ours {};
    ::sigaction(SIGTSTP, nullptr, &ours);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
    sigset_t tstp, before;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
    // The default action stops the whole process here until SIGCONT; in a group that
    // no shell could continue (orphaned) the system drops it and this returns at once.
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    // A Ctrl-Z or SIGTSTP that came while stopping is the same suspension.
    suspend_wanted.store(0);
    return true;
}
