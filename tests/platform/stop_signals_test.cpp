#include "platform/stop_signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool wake_fd_readable()
{
    pollfd entry{stop_wake_fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Runs `body` in a child, so that installed handlers and requests stay out of this process.
int in_child(void (*body)())
{
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

}  // namespace

TEST(StopSignals, FirstSignalWinsAndWakesThePipe)
{
    const int status = in_child([] {
        install_stop_signals();
        if (stop_requested() || stop_signal() != 0 || stop_wake_fd() < 0 || wake_fd_readable())
            ::_exit(1);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        if (!stop_requested() || stop_signal() != SIGTERM || !wake_fd_readable())
            ::_exit(2);
        clear_stop_request();
        if (stop_requested() || stop_signal() != 0 || wake_fd_readable())
            ::_exit(3);
        request_stop(SIGINT);
        if (stop_signal() != SIGINT)
            ::_exit(4);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignals, AnInheritedIgnoreStaysIgnored)
{
    const int status = in_child([] {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGTERM, SIG_DFL);
        install_stop_signals();
        ::raise(SIGHUP);
        if (stop_requested())
            ::_exit(1);
        ::raise(SIGTERM);
        if (!stop_requested())
            ::_exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JobControlSignals, SuspendAndContinueAreNotedOnceAndWakeThePipe)
{
    const int status = in_child([] {
        install_stop_signals();
        install_job_control_signals();
        ::raise(SIGTSTP);   // noted, not stopped: the program stops itself when it is ready
        if (!take_suspend_request() || take_suspend_request() || !wake_fd_readable() || stop_requested())
            ::_exit(1);
        clear_stop_request();
        ::raise(SIGCONT);
        if (!take_continued() || take_continued() || !wake_fd_readable())
            ::_exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JobControlSignals, SuspendStopsTheProcessUntilItIsContinued)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // A group of its own whose parent is outside it in the same session: a shell's
        // job, which the system stops (an orphaned group it would not).
        ::setpgid(0, 0);
        install_stop_signals();
        install_job_control_signals();
        request_suspend();   // a Ctrl-Z or SIGTSTP that came meanwhile is the same suspension
        if (!suspend_process())
            ::_exit(1);
        ::_exit(take_suspend_request() ? 2 : take_continued() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    ::kill(child, SIGCONT);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JobControlSignals, AnInheritedIgnoreOfSuspendStaysIgnored)
{
    const int status = in_child([] {
        ::signal(SIGTSTP, SIG_IGN);
        install_stop_signals();
        install_job_control_signals();
        ::raise(SIGTSTP);
        request_suspend();   // Ctrl-Z read as a key
        if (take_suspend_request() || suspend_process())
            ::_exit(1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
