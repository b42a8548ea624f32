kavri_fuzzer(platmod_records SOURCES platmod_records_fuzz.cpp LIBS kavri_platmod)
target_include_directories(fuzz_platmod_records PRIVATE ${CMAKE_SOURCE_DIR}/tests)
