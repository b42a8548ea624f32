kavri_bench(prp SOURCES prp_codec_bench.cpp LIBS kavri_prp)
