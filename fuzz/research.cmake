kavri_fuzzer(gray_scale_gif SOURCES gray_scale_gif_fuzz.cpp LIBS kavri_research)
target_include_directories(fuzz_gray_scale_gif PRIVATE ${CMAKE_SOURCE_DIR}/tests/research)
kavri_fuzzer(eye_image SOURCES eye_image_fuzz.cpp LIBS kavri_research)
