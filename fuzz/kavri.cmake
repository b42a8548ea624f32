kavri_fuzzer(kavri_delivery SOURCES kavri_delivery_fuzz.cpp LIBS kavri_kavri)
target_include_directories(fuzz_kavri_delivery PRIVATE ${CMAKE_SOURCE_DIR}/tests)
