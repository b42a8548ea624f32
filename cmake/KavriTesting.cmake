# kavri_test(<name> SOURCES ... [LIBS kavri_<component>...] [LABELS ...] [THREADS] [SERIAL])
# SERIAL: the cases run alone, for tests that need the machine to keep up with a
# real-time rate.
# LIBS defaults to all internals (kavri_internal).
# Every test case runs in a private network namespace of its own (scripts/netns-run),
# so abstract socket names and fixed ports never meet between parallel tests and
# nothing a test sends can leave the machine.
find_package(GTest REQUIRED)
include(GoogleTest)
set(KAVRI_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/netns-run)

function(kavri_test name)
  cmake_parse_arguments(T "THREADS;SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LIBS)
    set(T_LIBS kavri_internal)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KAVRI_NETNS_RUN})
  set(labels ${T_LABELS})
  if(T_THREADS)
    list(APPEND labels threads)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  # Discovery splits a label list into property names, so the labels are set by a
  # file of our own that ctest reads after the discovered tests.
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    CONTENT "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"@labels@\" RUN_SERIAL @serial@)\nendif()\n"
    @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()
