kavri_bench(diagnostics_scrambler SOURCES diagnostics_scrambler_bench.cpp LIBS kavri_research)
kavri_bench(time_synchronization SOURCES time_synchronization_bench.cpp LIBS kavri_research)
kavri_bench(stream_pump SOURCES stream_pump_bench.cpp LIBS kavri_research)
# End to end against simulated trackers run as programs of their own; not a
# Google Benchmark program, as it prints one table of figures side by side.
add_executable(bench_end_to_end end_to_end_bench.cpp)
target_link_libraries(bench_end_to_end PRIVATE kavri_research)
target_compile_definitions(bench_end_to_end PRIVATE KAVRI_BENCH_SIM_TRACKER="$<TARGET_FILE:kavri-sim-tracker>"
  KAVRI_BENCH_RUNTIME_STANDIN="$<TARGET_FILE:kavri-runtime-standin>")
add_dependencies(bench_end_to_end kavri-sim-tracker kavri-runtime-standin)
kavri_bench(stream_pump_latency SOURCES stream_pump_latency_bench.cpp LIBS kavri_research kavri_kavri kavri_sim_tracker)
kavri_bench(research_first_sample SOURCES research_first_sample_bench.cpp
  LIBS kavri_research kavri_kavri kavri_sim_tracker)
