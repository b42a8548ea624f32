kavri_bench(pris_pool SOURCES pris_pool_bench.cpp LIBS kavri_pris)
# The fan-out stands on the tests' service and scripted module.
if(TARGET kavri_pris_test_support)
  kavri_bench(pris_fanout SOURCES pris_fanout_bench.cpp LIBS kavri_pris_test_support kavri_pris_client_support
    kavri_pris kavri_prp_client kavri_fake_platmod)
endif()
