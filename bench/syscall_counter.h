// Counts the system calls one thread of this process makes: a forked helper
// traces the thread (ptrace, stopping it at every system call) until told to
// stop. Tracing slows every call down, so time a run without it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace kavri_bench {

class syscall_counter {
public:
    // Starts counting the calls of thread `tid`; ok() tells whether tracing works here.
    explicit syscall_counter(pid_t tid) {
        if (pipe2(stop_, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(result_, O_CLOEXEC) != 0) return;
        int ready[2];
        if (pipe(ready) != 0) return;
        helper_ = fork();
        if (helper_ == 0) {
            close(ready[0]);
            trace(tid, ready[1]);
        }
        close(ready[1]);
        char attached = 0;
        if (helper_ > 0 && read(ready[0], &attached, 1) == 1) ok_ = attached == 1;
        close(ready[0]);
    }
    ~syscall_counter() {
        if (helper_ > 0 && !finished_) finish();
        for (int fd : {stop_[0], stop_[1], result_[0], result_[1]})
            if (fd >= 0) close(fd);
    }
    syscall_counter(const syscall_counter&) = delete;
    syscall_counter& operator=(const syscall_counter&) = delete;

    bool ok() const { return ok_; }

    // Stops counting and returns the calls the thread began meanwhile (-1 when
    // tracing failed). The thread must make one more call for the helper to
    // notice: a thread in a wait loop does.
    int64_t finish() {
        finished_ = true;
        int64_t count = -1;
        if (helper_ <= 0) return count;
        const char stop = 1;
        if (write(stop_[1], &stop, 1) == 1 && read(result_[0], &count, sizeof count) != sizeof count) count = -1;
        int status;
        waitpid(helper_, &status, 0);
        return ok_ ? count : -1;
    }

private:
    // The helper: only calls that are safe in a child of a threaded process.
    [[noreturn]] void trace(pid_t tid, int ready) {
        char attached = ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0 &&
                        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0;
        int status;
        if (attached && waitpid(tid, &status, __WALL) != tid) attached = 0;
        (void)!write(ready, &attached, 1);
        int64_t count = 0;
        bool inside = false;  // between a call's entry and its exit
        bool asked = false;
        int deliver = 0;
        while (attached) {
            char stop;
            if (read(stop_[0], &stop, 1) == 1) asked = true;
            if (asked && !inside) break;
            if (ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver))) != 0) break;
            deliver = 0;
            if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) break;
            const int signal = WSTOPSIG(status);
            if (signal == (SIGTRAP | 0x80)) {
                if (!inside) ++count;
                inside = !inside;
            } else if (status >> 16 == 0) {
                deliver = signal;  // a signal for the thread: pass it on
            }
        }
        if (attached) ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
        (void)!write(result_[1], &count, sizeof count);
        _exit(0);
    }

    int stop_[2] = {-1, -1};
    int result_[2] = {-1, -1};
    pid_t helper_ = -1;
    bool ok_ = false;
    bool finished_ = false;
};

}  // namespace kavri_bench
