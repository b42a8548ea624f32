# The codec itself carries the coverage instrumentation, so the fuzzer sees inside it.
target_compile_options(kavri_prp PRIVATE -fsanitize=fuzzer-no-link)
kavri_fuzzer(prp_deserialize SOURCES prp_deserialize_fuzzer.cpp LIBS kavri_prp)
kavri_fuzzer(prp_accumulator SOURCES prp_accumulator_fuzzer.cpp LIBS kavri_prp)
