# Warnings, sanitizers and linker choice shared by every target of the project.
# Targets pick them up by linking the INTERFACE target zelvane_warnings.

option(ZELVANE_SANITIZE "Sanitizers to build with: address,undefined or thread" "")
option(ZELVANE_WERROR "Treat warnings as errors" ON)
option(ZELVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

add_library(zelvane_warnings INTERFACE)
target_compile_options(zelvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${ZELVANE_WERROR}>:-Werror>
  # GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
  # new/delete pair once a frame is inlined at -O2: a known false positive.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(zelvane_warnings INTERFACE
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# Fuzzing: every target gets libFuzzer's coverage instrumentation, and the
# fuzzers run under AddressSanitizer + UndefinedBehaviorSanitizer unless other
# sanitizers are asked for.
if(ZELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELVANE_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  if(NOT ZELVANE_SANITIZE)
    set(ZELVANE_SANITIZE "address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

if(ZELVANE_SANITIZE)
  string(REPLACE "," ";" zelvane_sanitizers "${ZELVANE_SANITIZE}")
  foreach(s IN LISTS zelvane_sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence,
  # which Asio uses in its reference counts and fenced blocks. The warning is
  # about that library code, not ours; a report it causes is suppressed in
  # scripts/tsan.supp with the reason.
  if("thread" IN_LIST zelvane_sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND NOT APPLE)
  add_link_options(-fuse-ld=mold)
endif()
