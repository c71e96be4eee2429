# ngtcp2 with our congestion-controller setter, built by scripts/install-deps
# into its cache (static, with the GnuTLS crypto helper), and GnuTLS.
# Defines ngtcp2::ngtcp2 (both libraries and GnuTLS); only core/transport/quic
# links it, so no other component sees these headers.
set(QUORL_DEPS_CACHE "$ENV{QUORL_DEPS_CACHE}")
if(NOT QUORL_DEPS_CACHE)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(QUORL_DEPS_CACHE "$ENV{XDG_CACHE_HOME}/quorl")
  else()
    set(QUORL_DEPS_CACHE "$ENV{HOME}/.cache/quorl")
  endif()
endif()
set(NGTCP2_ROOT "${QUORL_DEPS_CACHE}/ngtcp2" CACHE PATH "ngtcp2 built by scripts/install-deps")

find_path(NGTCP2_CC_HEADER ngtcp2/ngtcp2_cc.h PATHS "${NGTCP2_ROOT}/include" NO_DEFAULT_PATH)
find_library(NGTCP2_LIBRARY libngtcp2_static.a PATHS "${NGTCP2_ROOT}/lib" NO_DEFAULT_PATH)
find_library(NGTCP2_CRYPTO_LIBRARY libngtcp2_crypto_gnutls_static.a PATHS "${NGTCP2_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT NGTCP2_CC_HEADER OR NOT NGTCP2_LIBRARY OR NOT NGTCP2_CRYPTO_LIBRARY)
  message(FATAL_ERROR "ngtcp2 with the congestion-controller patch not found under ${NGTCP2_ROOT}: run scripts/install-deps")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7.2)

add_library(ngtcp2_patched_core STATIC IMPORTED)
set_target_properties(ngtcp2_patched_core PROPERTIES IMPORTED_LOCATION "${NGTCP2_LIBRARY}")
add_library(ngtcp2_patched_crypto STATIC IMPORTED)
set_target_properties(ngtcp2_patched_crypto PROPERTIES IMPORTED_LOCATION "${NGTCP2_CRYPTO_LIBRARY}")
add_library(ngtcp2::ngtcp2 INTERFACE IMPORTED)
# The crypto helper calls into the library: it comes first on the link line.
target_link_libraries(ngtcp2::ngtcp2 INTERFACE ngtcp2_patched_crypto ngtcp2_patched_core PkgConfig::GNUTLS)
target_include_directories(ngtcp2::ngtcp2 INTERFACE "${NGTCP2_CC_HEADER}")
target_compile_definitions(ngtcp2::ngtcp2 INTERFACE NGTCP2_STATICLIB)

# HTTP/3 framing: the HTTP/3 client (transport/quic/http3) and its tests.
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
