# Test code is compiled at -Og in every optimising build type: in Release the
# code under test keeps full optimisation in its library, while the test files
# (much of the build's compile time is optimising their coroutine bodies)
# compile about a third faster. RelWithDebInfo compiles everything at
# CORE_CHECK_OPT (cmake/Toolchain.cmake); -O0 measured no cheaper than -Og for
# the test files. A precompiled header is only valid for the optimisation
# level it was built with, so tests share a PCH of their own that adds
# GoogleTest to the common one (core_test_pch, core/common/CMakeLists.txt).
set(CORE_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)

# Files of one target compile in unity batches: alone, every file pays again
# for loading the precompiled header and for instantiating the same Asio
# coroutine (and GoogleTest) templates. Batches stay small because an edit
# rebuilds its whole batch: three library files (at -Og) keep a one-file
# change within the 20 s budget, four test files cost about as much. So names
# local to a file (anonymous namespace, static) must be unique within its
# target (a library run, below); share a constant through a header instead of
# copying it, and name a namespace from outside the file's own in full (a
# neighbour's `detail` may be in scope). 0 turns batching off (one object per
# file, e.g. to find which file of a batch breaks).
set(CORE_LIB_UNITY_BATCH 3 CACHE STRING "Library files per unity batch (0: no unity build)")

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

# Test programs are per group, not per component: every translation unit pays
# again for loading the precompiled header (over 100 MB, seconds of CPU each)
# and for instantiating the same GoogleTest and Asio coroutine templates, and
# most components have only a few test files. So the test files of all the
# components under one top-level directory (core/common, core/transport, ...,
# desktop) share one program per label, batched across components:
# a test's file-local names must be unique within its group, and test names
# within it too. Each component still gets a target named <component>_test
# (an interface library) that carries its test dependencies. A definition set
# on it reaches every file of the group's program (and changes their cache
# keys): paths the tests need go into the generated test_paths.h instead
# (top-level CMakeLists.txt). The programs are tests_<group> (label unit) and tests_<group>_interop
# (label interop), in the build tree's top directory.
set(CORE_TEST_GROUP_BATCH 4 CACHE STRING "Test files per unity batch of a test group (0: no unity build)")

# The group of the calling directory: the first directory under core/; the
# rest (desktop/, and tools/ whose end-to-end tests link the whole tree) is
# the desktop group.
function(_core_test_group out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 first)
  if(first STREQUAL "core")
    list(GET parts 1 group)
  else()
    set(group desktop)
  endif()
  set(${out} ${group} PARENT_SCOPE)
endfunction()

# _core_add_tests(<target> <label> <sources...>): records the target's test
# files for its group's program; the target carries the usage requirements.
function(_core_add_tests target label)
  _core_test_group(group)
  set(key ${group}_${label})
  get_property(keys GLOBAL PROPERTY CORE_TEST_GROUPS)
  if(NOT key IN_LIST keys)
    set_property(GLOBAL APPEND PROPERTY CORE_TEST_GROUPS ${key})
  endif()
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY CORE_TEST_GROUP_SOURCES_${key} ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORE_TEST_GROUP_TARGETS_${key} ${target})
endfunction()

# Makes one program per group and label, once every directory has been read.
function(_core_make_test_groups)
  get_property(keys GLOBAL PROPERTY CORE_TEST_GROUPS)
  foreach(key IN LISTS keys)
    get_property(sources GLOBAL PROPERTY CORE_TEST_GROUP_SOURCES_${key})
    get_property(targets GLOBAL PROPERTY CORE_TEST_GROUP_TARGETS_${key})
    if(key MATCHES "_interop$")
      set(name tests_${key})
      set(label interop)
      set(timeout 300)
    else()
      string(REGEX REPLACE "_unit$" "" group ${key})
      set(name tests_${group})
      set(label unit)
      set(timeout 120)
    endif()
    _core_unity_sources(_sources ${name} ${CORE_TEST_GROUP_BATCH} ${sources})
    add_executable(${name} ${_sources})
    target_link_libraries(${name} PRIVATE ${targets} core_test_exit)
    _core_test_settings(${name})
    # Tests are listed when ctest runs (and the program changed), not after
    # every link: a one-file change relinks most test programs, and running
    # each to list its tests made every link step seconds longer.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  endforeach()
endfunction()
if(BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _core_make_test_groups)
endif()

# Library files of consecutive components (CORE_COMPONENTS order) compile into
# one static library per run of about CORE_LIB_RUN_FILES files, batched across
# the components of the run: most components have one to three files, and each
# translation unit of its own paid again for loading the precompiled header.
# Each component's target is then an interface library that names its run's
# library, so targets keep linking components by name. A component marked
# ALONE (the precompiled header's owner, the test support, the desktop
# package) keeps a library of its own and ends the run. Names local to a file
# must be unique within its run. 0 gives every component a library of its own.
set(CORE_LIB_RUN_FILES 12 CACHE STRING "Library files per run of consecutive components (0: a library per component)")

# Makes the library of the pending run, if any.
function(_core_close_run)
  get_property(members GLOBAL PROPERTY CORE_RUN_MEMBERS)
  if(NOT members)
    return()
  endif()
  get_property(index GLOBAL PROPERTY CORE_RUN_INDEX)
  get_property(sources GLOBAL PROPERTY CORE_RUN_SOURCES)
  get_property(deps GLOBAL PROPERTY CORE_RUN_DEPS)
  get_property(private_deps GLOBAL PROPERTY CORE_RUN_PRIVATE_DEPS)
  set(name core_run${index})
  _core_unity_sources(_sources ${name} ${CORE_LIB_UNITY_BATCH} ${sources})
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(deps)
    list(REMOVE_DUPLICATES deps)
  endif()
  if(private_deps)
    list(REMOVE_DUPLICATES private_deps)
  endif()
  target_link_libraries(${name} PUBLIC ${deps} PRIVATE ${private_deps})
  target_precompile_headers(${name} REUSE_FROM core_common)
  math(EXPR index "${index} + 1")
  set_property(GLOBAL PROPERTY CORE_RUN_INDEX ${index})
  foreach(p MEMBERS SOURCES DEPS PRIVATE_DEPS)
    set_property(GLOBAL PROPERTY CORE_RUN_${p})
  endforeach()
endfunction()
set_property(GLOBAL PROPERTY CORE_RUN_INDEX 0)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _core_close_run)

# core_component(NAME <target> SOURCES ... DEPS ... [PRIVATE_DEPS ...] [TESTS ...]
#                [TEST_DEPS ...] [ALONE])
#
# A component's library (its run's, or its own when ALONE); DEPS are public,
# PRIVATE_DEPS (JSON, YAML, a C library's include path) stay inside its files.
# Its *_test.cc files (unless BUILD_TESTS is off) go into its group's unit test
# program. Tests labelled "interop" go through core_interop_test() instead.
function(core_component)
  cmake_parse_arguments(C "ALONE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(C_ALONE OR CORE_LIB_RUN_FILES LESS 1)
    _core_close_run()
    _core_unity_sources(_sources ${C_NAME} ${CORE_LIB_UNITY_BATCH} ${C_SOURCES})
    add_library(${C_NAME} STATIC ${_sources})
    target_include_directories(${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    if(NOT C_NAME STREQUAL "core_common")
      target_precompile_headers(${C_NAME} REUSE_FROM core_common)
    endif()
  else()
    get_property(index GLOBAL PROPERTY CORE_RUN_INDEX)
    get_property(members GLOBAL PROPERTY CORE_RUN_MEMBERS)
    # The run's library may be made in another directory: a package's
    # imported target (pkg_check_modules) found here must be seen there.
    foreach(d IN LISTS C_DEPS C_PRIVATE_DEPS)
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        get_target_property(global ${d} IMPORTED_GLOBAL)
        get_target_property(dir ${d} SOURCE_DIR)
        if(imported AND NOT global AND dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
          set_target_properties(${d} PROPERTIES IMPORTED_GLOBAL TRUE)
        endif()
      endif()
    endforeach()
    add_library(${C_NAME} INTERFACE)
    target_link_libraries(${C_NAME} INTERFACE core_run${index})
    foreach(src IN LISTS C_SOURCES)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY CORE_RUN_SOURCES ${abs})
    endforeach()
    foreach(d IN LISTS C_DEPS)
      if(NOT d IN_LIST members)
        set_property(GLOBAL APPEND PROPERTY CORE_RUN_DEPS ${d})
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY CORE_RUN_PRIVATE_DEPS ${C_PRIVATE_DEPS})
    set_property(GLOBAL APPEND PROPERTY CORE_RUN_MEMBERS ${C_NAME})
    get_property(sources GLOBAL PROPERTY CORE_RUN_SOURCES)
    list(LENGTH sources n)
    if(NOT n LESS CORE_LIB_RUN_FILES)
      _core_close_run()
    endif()
  endif()
  if(C_TESTS AND BUILD_TESTS)
    add_library(${C_NAME}_test INTERFACE)
    target_link_libraries(${C_NAME}_test INTERFACE ${C_NAME} ${C_TEST_DEPS} GTest::gtest_main GTest::gmock)
    _core_add_tests(${C_NAME}_test unit ${C_TESTS})
  endif()
endfunction()

# core_interop_test(NAME <target> SOURCES ... DEPS ...): a test against a real
# peer from Debian, labelled "interop"; its files go into the group's interop
# program, and <target> carries its dependencies and definitions.
function(core_interop_test)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTS)
    return()
  endif()
  add_library(${C_NAME} INTERFACE)
  target_link_libraries(${C_NAME} INTERFACE ${C_DEPS} core_testing GTest::gtest_main)
  _core_add_tests(${C_NAME} interop ${C_SOURCES})
endfunction()
