# The service's intake over the scripted module; fuzz builds have no tests, so
# the stand-ins the tests share are built here under names of their own.
add_library(kavri_fuzz_pris_support STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/fake_platmod.cpp
  ${CMAKE_SOURCE_DIR}/tests/pris/support/pris_test_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/pris/support/pris_client_support.cpp)
target_include_directories(kavri_fuzz_pris_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kavri_fuzz_pris_support PUBLIC kavri_pris kavri_prp_client kavri_api)
kavri_fuzzer(pris_intake SOURCES pris_intake_fuzzer.cpp LIBS kavri_fuzz_pris_support)
kavri_fuzzer(pris_dispatch SOURCES pris_dispatch_fuzzer.cpp LIBS kavri_fuzz_pris_support)
