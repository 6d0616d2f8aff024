# Warnings, sanitizers and linker choice shared by every target of the project.
# Targets pick them up by linking the INTERFACE target zelvane_warnings.

set(ZELVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
# Warnings become errors in development only (scripts/test and the "dev"
# presets turn this on): a newer compiler's new warning must never break a
# user's or a packager's build.
option(ZELVANE_WERROR "Treat warnings as errors" OFF)
option(ZELVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
# See cmake/Precompiled.cmake: measured, they do not pay with GCC 12 here.
option(ZELVANE_PCH "Precompile the heavy third-party headers" OFF)

add_library(zelvane_warnings INTERFACE)
target_compile_options(zelvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${ZELVANE_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zelvane_warnings INTERFACE
    # GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
    # new/delete pair once a frame is inlined at -O2: a known false positive.
    -Wno-mismatched-new-delete
    # At -O3 GCC 12 reports false -Wrestrict / -Wstringop-overflow /
    # -Warray-bounds positives inside libstdc++'s string and vector code
    # (GCC bugs 105329, 105651, 106199); -O2 builds are clean.
    $<$<CONFIG:Release>:-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds -Wno-maybe-uninitialized -Wno-free-nonheap-object>)
  # Code from a GCC 12 precompiled header loses its system-header status for
  # these middle-end warnings, so the same libstdc++ false positives appear at
  # -O2 as well (seen: std::string's operator+ and std::variant moves). The
  # Release build of scripts/test, compiled without precompiled headers, and
  # the clang build keep the remaining checks.
  if(ZELVANE_PCH)
    target_compile_options(zelvane_warnings INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-maybe-uninitialized -Wno-free-nonheap-object>)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Clang 19 reports libstdc++ 12's own call of the deprecated
  # std::get_temporary_buffer inside std::stable_sort as our use. The GCC
  # builds keep the warning for our code.
  target_compile_options(zelvane_warnings INTERFACE -Wno-deprecated-declarations)
endif()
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

# ccache caches compilations that use a precompiled header only when told to
# be sloppy about the definitions seen while precompiling and about __TIME__
# and __DATE__ (which a precompiled header hides from it). GCC's
# -fpch-preprocess keeps the header's use visible in the preprocessed text that
# ccache hashes when its direct mode misses.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(ZELVANE_PCH)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()
if(ZELVANE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zelvane_warnings INTERFACE -fpch-preprocess)
elseif(ZELVANE_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Without it a precompiled header records its creation time and ccache cannot use it.
  target_compile_options(zelvane_warnings INTERFACE -Xclang -fno-pch-timestamp)
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND NOT APPLE)
  add_link_options(-fuse-ld=mold)
endif()
