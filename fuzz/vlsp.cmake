kavri_fuzzer(vlsp_parse SOURCES vlsp_parse_fuzzer.cpp LIBS kavri_vlsp)
