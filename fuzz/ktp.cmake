kavri_fuzzer(ktp_parser SOURCES ktp_parser_fuzz.cpp LIBS kavri_ktp)
kavri_fuzzer(ktp_parser_diff SOURCES ktp_parser_diff_fuzz.cpp LIBS kavri_ktp)
