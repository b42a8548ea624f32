kavri_bench(transport SOURCES bench_transport.cpp LIBS kavri_transport)
