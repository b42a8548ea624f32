kavri_bench(ktp_parser SOURCES ktp_parser_bench.cpp LIBS kavri_ktp)
