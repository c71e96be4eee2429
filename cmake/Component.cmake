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
# copying it. 0 turns batching off (one object per file, e.g. to find which
# file of a batch breaks).
set(CORE_LIB_UNITY_BATCH 2 CACHE STRING "Library files per unity batch (0: no unity build)")
set(CORE_TEST_UNITY_BATCH 4 CACHE STRING "Test files per unity batch (0: no unity build)")

# _core_unity_sources(<out-var> <target> <batch-size> <sources...>): the
# sources to compile for a target, with its C++ files grouped into batch files
# of our own. CMake's UNITY_BUILD writes absolute paths into its batch files,
# so a build in another folder (a fresh clone, another worktree) never hits the
# compiler cache; these include each file by its path relative to the batch
# file, and the batch file itself sits under CCACHE_BASEDIR, so the same
# sources give the same cache key wherever the tree lives. Files marked
# SKIP_UNITY_BUILD_INCLUSION compile alone.
function(_core_unity_sources out target batch)
  set(result)
  set(pending)
  set(index 0)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  # Writes the pending files as one batch (a lone file compiles as itself).
  macro(_flush)
    list(LENGTH pending _n)
    if(_n EQUAL 1)
      list(APPEND result ${pending})
    elseif(_n GREATER 1)
      set(_text "// Unity batch of ${target}, written by cmake/Component.cmake.\n")
      foreach(_f IN LISTS pending)
        file(RELATIVE_PATH _rel ${dir} ${_f})
        string(APPEND _text "#include \"${_rel}\"\n")
      endforeach()
      set(_batch ${dir}/batch_${index}.cc)
      file(CONFIGURE OUTPUT ${_batch} CONTENT "${_text}")
      list(APPEND result ${_batch})
      math(EXPR index "${index} + 1")
    endif()
    set(pending)
  endmacro()
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(batch LESS 2 OR NOT abs MATCHES "\\.(cc|cpp|cxx)$" OR skip)
      list(APPEND result ${abs})
      continue()
    endif()
    list(APPEND pending ${abs})
    list(LENGTH pending n)
    if(n EQUAL batch)
      _flush()
    endif()
  endforeach()
  _flush()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_core_test_settings target)
  target_compile_options(${target} PRIVATE ${CORE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM core_test_pch)
endfunction()

# core_component(NAME <target> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
#
# One static library per component directory, plus one test binary for the
# directory's *_test.cc files (unless BUILD_TESTS is off). Tests labelled "interop" go through
# core_interop_test() instead.
function(core_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  _core_unity_sources(_sources ${C_NAME} ${CORE_LIB_UNITY_BATCH} ${C_SOURCES})
  add_library(${C_NAME} STATIC ${_sources})
  target_include_directories(${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(NOT C_NAME STREQUAL "core_common")
    target_precompile_headers(${C_NAME} REUSE_FROM core_common)
  endif()
  if(C_TESTS AND BUILD_TESTS)
    _core_unity_sources(_tests ${C_NAME}_test ${CORE_TEST_UNITY_BATCH} ${C_TESTS})
    add_executable(${C_NAME}_test ${_tests})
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
  _core_unity_sources(_sources ${C_NAME} ${CORE_TEST_UNITY_BATCH} ${C_SOURCES})
  add_executable(${C_NAME} ${_sources})
  target_link_libraries(${C_NAME} PRIVATE ${C_DEPS} core_testing GTest::gtest_main)
  _core_test_settings(${C_NAME})
  gtest_discover_tests(${C_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS interop TIMEOUT 300)
endfunction()
