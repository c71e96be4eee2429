# Test code is compiled at -Og where the build type optimises: the code under
# test keeps the build type's level in its library, while the test files (most
# of the build's compile time is optimising their coroutine bodies) compile
# about a third faster. A precompiled header is only valid for the optimisation
# level it was built with, so tests share a PCH of their own that adds
# GoogleTest to the common one (core_test_pch, core/common/CMakeLists.txt).
set(CORE_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)

# Files of one target compile in unity batches: alone, every file pays again
# for loading the precompiled header and for instantiating the same Asio
# coroutine (and GoogleTest) templates. Batches stay small because an edit
# rebuilds its whole batch: two library files (they compile at -O2) keep a
# one-file change within the 20 s budget, four test files (at -Og) cost about
# as much. So names local to a file (anonymous namespace, static) must be
# unique within its target; share a constant through a header instead of
# copying it. Off (0) by default: CMake 3.25 writes absolute paths into the
# batch files, so a build in another folder misses the compiler cache.
set(CORE_LIB_UNITY_BATCH 0 CACHE STRING "Library files per unity batch (0: no unity build)")
set(CORE_TEST_UNITY_BATCH 0 CACHE STRING "Test files per unity batch (0: no unity build)")

function(_core_test_settings target)
  target_compile_options(${target} PRIVATE ${CORE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM core_test_pch)
  if(CORE_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORE_TEST_UNITY_BATCH})
  endif()
endfunction()

# core_component(NAME <target> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
#
# One static library per component directory, plus one test binary for the
# directory's *_test.cc files (unless BUILD_TESTS is off). Tests labelled "interop" go through
# core_interop_test() instead.
function(core_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${C_NAME} STATIC ${C_SOURCES})
  if(CORE_LIB_UNITY_BATCH GREATER 0)
    set_target_properties(${C_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORE_LIB_UNITY_BATCH})
  endif()
  target_include_directories(${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(NOT C_NAME STREQUAL "core_common")
    target_precompile_headers(${C_NAME} REUSE_FROM core_common)
  endif()
  if(C_TESTS AND BUILD_TESTS)
    add_executable(${C_NAME}_test ${C_TESTS})
    target_link_libraries(${C_NAME}_test PRIVATE ${C_NAME} ${C_TEST_DEPS} GTest::gtest_main GTest::gmock)
    _core_test_settings(${C_NAME}_test)
    gtest_discover_tests(${C_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# core_interop_test(NAME <target> SOURCES ... DEPS ...): a test against a real
# peer from Debian, labelled "interop".
function(core_interop_test)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTS)
    return()
  endif()
  add_executable(${C_NAME} ${C_SOURCES})
  target_link_libraries(${C_NAME} PRIVATE ${C_DEPS} core_testing GTest::gtest_main)
  _core_test_settings(${C_NAME})
  gtest_discover_tests(${C_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS interop TIMEOUT 300)
endfunction()
