// Counts the calls into the kernel that one thread makes on the project's data
// path: the benchmark is linked with those libc entries wrapped (see
// syscall_counter.cpp), and each wrapper counts when the calling thread is the
// watched one. Unlike tracing, this leaves the thread's timing as it is.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kavri_bench {

// Starts counting the calls of thread `tid` (one at a time), from zero.
void watch_thread_calls(pid_t tid);
uint64_t watched_thread_calls();

}  // namespace kavri_bench
