#include "platform/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Lock-free words, so that the handlers may write them and any thread read them.
std::atomic<int> requested{0};
std::atomic<int> first_signal{0};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int number) { request_stop(number); }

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
    const int fd = wake_write.load();
    if (fd >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
        errno = saved;
    }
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
