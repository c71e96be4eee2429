# Compiler launcher, linker and sanitizer settings shared by every target.
# ccache settings live here, not in the caller's environment: every target
# compiles against the shared precompiled header, which ccache refuses to cache
# unless the PCH sloppiness is on and the compiler records the PCH in its
# preprocessed output (-fpch-preprocess). BASEDIR/NOHASHDIR let a fresh clone in
# another folder hit the same cache entries. Every lookup of this build tree is
# logged to ccache-stats.log in it, so a script can report the hit rate of its
# own build even while other builds share the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_ccache_launcher env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime,system_headers
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_STATSLOG=${PROJECT_BINARY_DIR}/ccache-stats.log ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
# RelWithDebInfo (what scripts/test builds) keeps line tables only: enough for
# backtraces and sanitizer reports, for 15-25% less compile time per file than
# full debug info. It comes after the build type's -g, so it wins; Debug
# builds keep full debug info.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
# That debug info goes to .dwo files beside the objects (split DWARF):
# the linker then copies no debug sections, which made each of the fifty-odd
# links that follow a change low in the library three times faster. gdb reads
# the .dwo files; sanitizer builds keep it in the objects, where their
# symbolizer looks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT SANITIZE AND NOT BUILD_FUZZERS)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-gsplit-dwarf>)
endif()
# RelWithDebInfo is the build of tests and CI: everything in it (libraries,
# tests, benchmark programs) compiles at CORE_CHECK_OPT, a lighter level than
# -O2 that roughly halves the CPU of a clean build; the Release build keeps
# full optimisation, and benchmark figures come from a Release build dir only
# (docs/BUILD.md). The fuzz build sets its own level.
set(CORE_CHECK_OPT -Og CACHE STRING "Optimisation level of the RelWithDebInfo (test and CI) build")
if(NOT BUILD_FUZZERS)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:${CORE_CHECK_OPT}>)
endif()
# g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
# In a unity batch every source is an included file to GCC, so a coroutine
# frame that holds a file-local lambda or type draws -Wsubobject-linkage, a
# warning meant for headers; it is noise there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# Asio is compiled once, in core/common/asio_impl.cc.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

if(SANITIZE)
  string(REPLACE "," ";" _sanitizers "${SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer)
  # Asio keeps freed small blocks (coroutine frames, handlers) per thread for
  # reuse: a leak report would name the block's first owner, not the one that
  # lost it.
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()
