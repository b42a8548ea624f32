kavri_fuzzer(ktp_parser SOURCES ktp_parser_fuzz.cpp LIBS kavri_ktp)
