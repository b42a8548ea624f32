kavri_bench(pris_pool SOURCES pris_pool_bench.cpp LIBS kavri_pris)
