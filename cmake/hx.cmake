# Helpers shared by every folder's CMakeLists.txt.
#
#   hx_library(NAME SOURCES... [LIBS ...])      static library hx_NAME
#   hx_program(NAME SOURCES... [LIBS ...])      program in <build>/bin/NAME
#   hx_gtest(NAME LABEL label SOURCES ... [LIBS ...] [SANDBOX] [SANDBOX_ARGS ...] [TIMEOUT s])
#       one GoogleTest binary registered as one CTest test with the label;
#       SANDBOX runs it through tools/sandbox (with SANDBOX_ARGS before "--").
#   hx_fuzz(NAME SOURCES... [LIBS ...])         libFuzzer target in <build>/fuzz/NAME
#   hx_bench(NAME SOURCES... [LIBS ...])        benchmark program in <build>/benchmarks/NAME

set(HX_SANDBOX ${CMAKE_SOURCE_DIR}/tools/sandbox)

function(hx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(hx_${name} STATIC ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(hx_${name} PUBLIC ${A_LIBS})
endfunction()

function(hx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(hx_gtest name)
  if(NOT HX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SANDBOX" "LABEL;TIMEOUT" "SOURCES;LIBS;SANDBOX_ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(A_SANDBOX)
    add_test(NAME ${name} COMMAND ${HX_SANDBOX} ${A_SANDBOX_ARGS} -- $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "HX_BUILD_DIR=${CMAKE_BINARY_DIR};HX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(hx_fuzz name)
  if(NOT HX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

function(hx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()
