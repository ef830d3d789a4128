/*
 * Renders jobs in forked processes and gathers their results in the parent. Down one pipe the
 * parent sends a job index; up another the worker sends frames with message lines, progress and
 * finally the result, which earns it the next index. One poll loop in the parent reads the frames
 * and calls the callbacks, so the pool's state needs no locks. A worker's end shows as end of file
 * on its result pipe, and the file it still held is then reported by the parent.
 */
#include "cli/worker_pool.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>

#include "output/partial_file.h"
#include "cli/session.h"
#include "platform/stop_signals.h"

namespace {

// These records cross the pipe as raw bytes. Both ends are the same forked program, so layout and
// byte order agree, but a member that owns memory would arrive as a pointer into another process.
static_assert(std::is_trivially_copyable_v<FileResult> && std::is_trivially_copyable_v<FailedSlot> &&
              std::is_trivially_copyable_v<FallbackSlot>);

enum FrameType : uint8_t { FRAME_LINE = 'L', FRAME_PROGRESS = 'P', FRAME_RESULT = 'R' };
constexpr size_t FRAME_HEADER = 5;   // type, then the payload's length (4 bytes)

// A result, then its missing instruments, then `fallback_count` fallbacks: whole records only.
bool result_frame_fits(const char* payload, size_t length)
{
    // The caller must have checked that `length` covers a FileResult: this copy and the
    // subtractions below rely on it.
    FileResult result;
    std::memcpy(&result, payload, sizeof result);
    if (result.fallback_count < 0 || static_cast<size_t>(result.fallback_count) > FALLBACK_SLOT_CAPACITY)
        return false;
    // The number of missing instruments is not sent but follows from the bytes left over. With 3
    // missing and 2 fallbacks, taking off the result and 2 fallback records leaves 3 FailedSlot
    // sizes, remainder 0.
    const size_t fallback_bytes = static_cast<size_t>(result.fallback_count) * sizeof(FallbackSlot);
    return length - sizeof(FileResult) >= fallback_bytes && (length - sizeof(FileResult) - fallback_bytes) % sizeof(FailedSlot) == 0;
}

struct Worker {
    pid_t pid = -1;
    int command_fd = -1;   // the parent writes job indices here
    int result_fd = -1;    // the worker writes frames here
    // The job sent and not yet answered, -1 when there is none; if the worker dies, this tells
    // which file went with it.
    int32_t busy_index = -1;
    std::string input;     // frames read, not yet handled
};

int worker_result_fd = -1;   // in a worker: where its frames go

// A pipe may take only part of the data, and a signal may interrupt the call; going on from where
// it stopped keeps frames and indices whole.
bool write_all(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void send_frame(uint8_t type, const std::string& payload)
{
    std::string frame(FRAME_HEADER, '\0');
    frame[0] = static_cast<char>(type);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    // Copied to offset 1 byte by byte, since the length is not aligned there; handle_frames reads
    // it back the same way.
    std::memcpy(frame.data() + 1, &length, 4);
    frame += payload;
    if (!write_all(worker_result_fd, frame.data(), frame.size()))
        ::_exit(1);   // the parent is gone: nobody would see the result
}

void worker_line(const char* text) { send_frame(FRAME_LINE, text); }

void worker_progress(int32_t index, int32_t current, int32_t total)
{
    const int32_t values[3] = {index, current, total};
    send_frame(FRAME_PROGRESS, std::string(reinterpret_cast<const char*>(values), sizeof values));
}

// Leaves through _exit only, so that exit handlers and unflushed stdio buffers inherited from the
// parent do not run or get written a second time.
[[noreturn]] void worker_main(pid_t parent, int command_fd, uint32_t seed, bool want_progress, bool want_advice,
                              const std::vector<Job>& jobs)
{
    // A parent killed outright (SIGKILL) cannot pass a stop on: the system sends it then,
    // and the render stops as after any other stop. A parent already gone missed it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::_exit(1);
    set_session_sinks({.line = worker_line, .progress = worker_progress});
    set_progress_wanted(want_progress);
    set_quiet_volume_wanted(want_advice);
    while (!stop_requested()) {
        int32_t index = -1;
        size_t got = 0;
        while (got < sizeof index) {
            const ssize_t n = ::read(command_fd, reinterpret_cast<char*>(&index) + got, sizeof index - got);
            if (n < 0 && errno == EINTR && !stop_requested())
                continue;
            // End of file means the parent has closed the command pipe: no more files. A read
            // interrupted by a stop ends here too, and read_from takes status 0 as an orderly end.
            if (n <= 0)
                ::_exit(0);
            got += static_cast<size_t>(n);
        }
        if (index < 0 || index >= static_cast<int32_t>(jobs.size()))
            ::_exit(0);
        FileReport report{};
        report.result.index = index;
        report.result.status = FILE_NOT_STARTED;   // the stop came while the file was on its way
        if (!stop_requested())
            report = render_job(index, jobs[index], seed);
        // Set from the list itself, because the parent finds the border between the two lists
        // behind the result by this count.
        report.result.fallback_count = static_cast<int32_t>(report.fallbacks.size());
        std::string payload(reinterpret_cast<const char*>(&report.result), sizeof report.result);
        if (!report.missing.empty())
            payload.append(reinterpret_cast<const char*>(report.missing.data()),
                           report.missing.size() * sizeof(FailedSlot));
        if (!report.fallbacks.empty())
            payload.append(reinterpret_cast<const char*>(report.fallbacks.data()),
                           report.fallbacks.size() * sizeof(FallbackSlot));
        send_frame(FRAME_RESULT, payload);
    }
    ::_exit(0);
}

// The parent's side. Workers see `jobs_` as it was when they were forked, which is why an index is
// enough to name a job; the list must not change while the pool runs.
class Pool {
public:
    Pool(const std::vector<Job>& jobs, const std::vector<int32_t>& order, uint32_t seed, bool want_progress,
         bool want_advice, const PoolCallbacks& callbacks)
        : jobs_(jobs), pending_(order.begin(), order.end()), seed_(seed), want_progress_(want_progress),
          want_advice_(want_advice), callbacks_(callbacks)
    {
    }

    void run(int32_t count)
    {
        // Each spawn takes a file off the queue at once, so 2 files with a count of 4 start only 2
        // workers.
        for (int32_t i = 0; i < count && !pending_.empty() && !stop_requested(); ++i)
            spawn();
        bool forwarded = false;
        while (!workers_.empty()) {
            // A signal sent to the parent alone reaches the workers this way; one sent to
            // the whole group has reached them already, and a second changes nothing.
            if (stop_requested() && !forwarded) {
                forwarded = true;
                for (Worker& w : workers_) {
                    ::kill(w.pid, stop_signal());
                    // A worker that is waiting for a file then reads end of file and leaves. The
                    // loop goes on until all have ended, so results still on their way are
                    // collected.
                    close_commands(w);
                }
            }
            std::vector<pollfd> fds;
            for (const Worker& w : workers_)
                fds.push_back({.fd = w.result_fd, .events = POLLIN, .revents = 0});
            // The timeout of 100 ms keeps the ticks coming and lets a stop be noticed while no
            // worker writes.
            const int ready = ::poll(fds.data(), fds.size(), 100);
            callbacks_.tick(callbacks_.context);
            if (ready <= 0)
                continue;   // a timeout, or a signal to look at
            // Backwards, because read_from may erase worker i and append a replacement. If the
            // second of three ends, the third, already handled, moves down and the new one goes
            // last; index 0 still matches its entry in `fds`.
            for (size_t i = fds.size(); i-- > 0;) {
                // Not only POLLIN: a worker that ended may show as a hang-up alone, and the read
                // that follows finds the end of file.
                if (fds[i].revents != 0)
                    read_from(i);
            }
        }
        // Files no worker took: not started after a stop, failed otherwise.
        while (!pending_.empty()) {
            const int32_t index = pending_.front();
            pending_.pop_front();
            if (stop_requested())
                report_not_started(index);
            else
                report_failure(index);
        }
    }

private:
    void spawn()
    {
        // Taken before the fork, so that the child can tell whether its parent has died since.
        const pid_t parent = ::getpid();
        int commands[2], results[2];
        if (::pipe(commands) != 0)
            return fail_spawn();
        if (::pipe(results) != 0) {
            ::close(commands[0]);
            ::close(commands[1]);
            return fail_spawn();
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (const int fd : {commands[0], commands[1], results[0], results[1]})
                ::close(fd);
            return fail_spawn();
        }
        if (pid == 0) {
            // Another worker's pipe held open here would hide that worker's end.
            for (const Worker& w : workers_) {
                ::close(w.command_fd);
                ::close(w.result_fd);
            }
            ::close(commands[1]);
            ::close(results[0]);
            worker_result_fd = results[1];
            worker_main(parent, commands[0], seed_, want_progress_, want_advice_, jobs_);
        }
        ::close(commands[0]);
        ::close(results[1]);
        // The child's ends are closed here by now. A copy of the result pipe's write end left open
        // in the parent would keep the worker's death from showing as end of file.
        workers_.push_back({.pid = pid, .command_fd = commands[1], .result_fd = results[0], .busy_index = -1, .input = {}});
        dispatch(workers_.back());
    }

    // With no worker left to render them, the remaining files fail.
    void fail_spawn()
    {
        callbacks_.line(callbacks_.context, (std::string("orvastel-render: cannot start a worker: ") + std::strerror(errno)).c_str());
        // While other workers run, nothing is failed here: they work through the queue.
        while (!pending_.empty() && workers_.empty()) {
            const int32_t index = pending_.front();
            pending_.pop_front();
            report_failure(index);
        }
    }

    void dispatch(Worker& w)
    {
        if (pending_.empty() || stop_requested()) {
            // Closing the pipe is how a worker is told that there is nothing more to do.
            close_commands(w);
            return;
        }
        // Recorded before the write, so that the job is accounted for even when the worker has
        // already died.
        w.busy_index = pending_.front();
        pending_.pop_front();
        callbacks_.started(callbacks_.context, w.busy_index);
        if (!write_all(w.command_fd, &w.busy_index, sizeof w.busy_index))
            close_commands(w);   // it has died: its end of file reports the job
    }

    static void close_commands(Worker& w)
    {
        if (w.command_fd >= 0)
            ::close(w.command_fd);
        // Makes a second call harmless: the number may by then belong to another pipe.
        w.command_fd = -1;
    }

    // Serves both a file lost with its worker and one that never got a worker.
    void report_failure(int32_t index)
    {
        FileReport report{};
        report.result.index = index;
        report.result.status = FILE_WORKER_FAILED;
        if (jobs_[index].output != "-")   // standard output has no partial file
            remove_unclaimed_partial(partial_name(jobs_[index].output));
        // Must come before the line below, which quotes the reason.
        set_reason(report.result, "the process rendering it ended unexpectedly");
        callbacks_.line(callbacks_.context, (jobs_[index].input + ": " + report.result.reason).c_str());
        callbacks_.finished(callbacks_.context, report);
    }

    void report_not_started(int32_t index)
    {
        FileReport report{};
        report.result.index = index;
        report.result.status = FILE_NOT_STARTED;
        callbacks_.finished(callbacks_.context, report);
    }

    void read_from(size_t i)
    {
        Worker& w = workers_[i];
        char buffer[65536];
        // A pipe gives up its remaining bytes before end of file, so a result sent just before the
        // worker ended is still handled and its job is not taken for lost.
        ssize_t n = ::read(w.result_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n > 0) {
            w.input.append(buffer, static_cast<size_t>(n));
            handle_frames(w);
            return;
        }
        // The worker has ended.
        ::close(w.result_fd);
        close_commands(w);
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Saved first, since the erase leaves `w` referring to another worker or to none.
        const int32_t lost = w.busy_index;
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        // A worker ends of itself only when a stop finds it waiting for its next file,
        // so a file sent to it then was never read.
        if (lost >= 0 && stop_requested() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            report_not_started(lost);
        } else if (lost >= 0) {
            // The lost file is not tried again; a replacement goes on with the next one, so a file
            // that brings its worker down costs only itself.
            report_failure(lost);
            if (!pending_.empty() && !stop_requested())
                spawn();
        }
    }

    // Handles the whole frames and keeps the rest for the next read. A progress frame takes 5 + 12
    // = 17 bytes: with 20 buffered, it is handled and 3 bytes of the next header stay.
    void handle_frames(Worker& w)
    {
        size_t at = 0;
        while (w.input.size() - at >= FRAME_HEADER) {
            uint32_t length;
            std::memcpy(&length, w.input.data() + at + 1, 4);
            if (w.input.size() - at - FRAME_HEADER < length)
                break;
            const uint8_t type = static_cast<uint8_t>(w.input[at]);
            const char* payload = w.input.data() + at + FRAME_HEADER;
            if (type == FRAME_LINE) {
                // The text travels without its terminating zero, which the string puts back.
                callbacks_.line(callbacks_.context, std::string(payload, length).c_str());
            } else if (type == FRAME_PROGRESS && length == 3 * sizeof(int32_t)) {
                int32_t values[3];
                std::memcpy(values, payload, sizeof values);
                callbacks_.progress(callbacks_.context, values[0], values[1], values[2]);
            } else if (type == FRAME_RESULT && length >= sizeof(FileResult) && result_frame_fits(payload, length)) {
                FileReport report{};
                std::memcpy(&report.result, payload, sizeof(FileResult));
                const size_t fallback_bytes = static_cast<size_t>(report.result.fallback_count) * sizeof(FallbackSlot);
                const size_t missing_bytes = length - sizeof(FileResult) - fallback_bytes;
                report.missing.resize(missing_bytes / sizeof(FailedSlot));
                if (!report.missing.empty())
                    std::memcpy(report.missing.data(), payload + sizeof(FileResult), missing_bytes);
                report.fallbacks.resize(static_cast<size_t>(report.result.fallback_count));
                if (!report.fallbacks.empty())
                    std::memcpy(report.fallbacks.data(), payload + sizeof(FileResult) + missing_bytes, fallback_bytes);
                // Cleared before dispatch, which may set the next index or leave the worker idle;
                // an old index left here would be reported as lost when the worker ends.
                w.busy_index = -1;
                callbacks_.finished(callbacks_.context, report);
                dispatch(w);
            }
            at += FRAME_HEADER + length;
        }
        w.input.erase(0, at);
    }

    const std::vector<Job>& jobs_;
    std::deque<int32_t> pending_;
    uint32_t seed_;
    bool want_progress_;
    bool want_advice_;
    PoolCallbacks callbacks_;
    std::vector<Worker> workers_;
};

}  // namespace

// Returns once every worker has ended and been waited for. `order` holds indices into `jobs` in
// the order they are handed out, and `workers` is an upper limit.
void run_worker_pool(const std::vector<Job>& jobs, const std::vector<int32_t>& order, int32_t workers,
                     uint32_t seed, bool want_progress, bool want_advice, const PoolCallbacks& callbacks)
{
    Pool pool(jobs, order, seed, want_progress, want_advice, callbacks);
    pool.run(workers);
}
