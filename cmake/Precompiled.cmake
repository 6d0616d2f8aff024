# Precompiled headers: the third-party headers that most translation units
# parse (the standard library, Asio's coroutine support, OpenSSL, nlohmann-json,
# fmt) are compiled once per build tree instead of once per source file.
#
# Two precompiled headers exist per build tree: one for the libraries and
# executables, one (the same headers plus GoogleTest) for the tests. With GCC
# every target reuses one of them (REUSE_FROM), which GCC allows because our
# targets differ only in include folders and in definitions that no third-party
# header reads. Clang refuses a precompiled header built with other definitions,
# so there each target compiles its own copy of the same list.
# -DZELVANE_PCH=OFF turns them off (for example to check that every file
# includes what it uses).

set(zelvane_pch_headers
  <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <optional> <span> <string> <string_view> <system_error> <utility> <variant> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <openssl/err.h> <openssl/evp.h> <openssl/pem.h> <openssl/ssl.h> <openssl/x509.h> <openssl/x509v3.h>
  <fmt/format.h> <nlohmann/json.hpp>)
set(zelvane_test_pch_headers ${zelvane_pch_headers} <gtest/gtest.h>)

# The carriers: one tiny object library each, whose precompiled header the
# other targets reuse. They link what the real targets link, so the compile
# definitions that reach the third-party headers (FMT_SHARED, GTEST_HAS_PTHREAD,
# Asio's switches in zelvane_warnings) are the same on both sides.
set(zelvane_pch_reuse OFF)
if(ZELVANE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(zelvane_pch_reuse ON)
  set(pch_source ${CMAKE_BINARY_DIR}/zelvane_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// Carrier of the shared precompiled header.\n")
  add_library(zelvane_pch OBJECT ${pch_source})
  target_link_libraries(zelvane_pch PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto fmt::fmt
                                            nlohmann_json::nlohmann_json zelvane_warnings)
  target_precompile_headers(zelvane_pch PRIVATE ${zelvane_pch_headers})
  if(ZELVANE_BUILD_TESTS)
    add_library(zelvane_test_pch OBJECT ${pch_source})
    target_link_libraries(zelvane_test_pch PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto fmt::fmt
                                                   nlohmann_json::nlohmann_json GTest::gtest zelvane_warnings)
    target_precompile_headers(zelvane_test_pch PRIVATE ${zelvane_test_pch_headers})
  endif()
endif()

# zelvane_precompile(<target> [TESTS]): gives <target> the precompiled headers
# (the test set with TESTS).
function(zelvane_precompile target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(NOT ZELVANE_PCH)
    return()
  endif()
  if(zelvane_pch_reuse)
    if(ARG_TESTS)
      target_precompile_headers(${target} REUSE_FROM zelvane_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM zelvane_pch)
    endif()
    return()
  endif()
  # A copy of its own pays only for a target of several sources.
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count LESS 3)
    return()
  endif()
  if(ARG_TESTS)
    target_precompile_headers(${target} PRIVATE ${zelvane_test_pch_headers})
  else()
    target_precompile_headers(${target} PRIVATE ${zelvane_pch_headers})
  endif()
endfunction()
