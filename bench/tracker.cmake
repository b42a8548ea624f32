kavri_bench(tracker_rows SOURCES bench_tracker_rows.cpp syscall_counter.cpp LIBS kavri_tracker kavri_sim_tracker)
# The libc entries of the data path go through counting wrappers (syscall_counter.h).
target_link_options(bench_tracker_rows PRIVATE
  -Wl,--wrap=poll,--wrap=ppoll,--wrap=recv,--wrap=recvfrom,--wrap=send,--wrap=sendto,--wrap=read,--wrap=write
  -Wl,--wrap=accept4,--wrap=nanosleep)
