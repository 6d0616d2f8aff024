# zelvane_test_code(<target>): test code is compiled with -Og in the optimized
# builds. The code under test keeps the build type's optimization (it is in
# the module's library); the tests' own bodies, fixtures and the GoogleTest
# macros take about half the time to compile at -Og, and at -O2 they were most
# of the normal build.
function(zelvane_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
endfunction()

# zelvane_module(<name> [DEPS ...] [TEST_DEPS ...] [LABELS ...] [UNLABELED filter]):
# a static library from src/**.cpp with public headers in include/, and when
# tests are on, one test executable <name>_tests from tests/*.cpp, discovered
# by CTest with the given CTest labels (e.g. "tunnel" for the ThreadSanitizer
# suite), except the tests that the GoogleTest filter UNLABELED names.
function(zelvane_module name)
  cmake_parse_arguments(ARG "" "UNLABELED" "DEPS;TEST_DEPS;EXCLUDE;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC include PRIVATE src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zelvane_warnings)
  zelvane_precompile(${name})
  if(ZELVANE_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE src)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} test_support GTest::gtest_main zelvane_warnings)
      zelvane_precompile(${name}_tests TESTS)
      zelvane_test_code(${name}_tests)
      if(ARG_LABELS AND ARG_UNLABELED)
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_UNLABELED}"
          PROPERTIES LABELS "${ARG_LABELS}")
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_UNLABELED}")
      elseif(ARG_LABELS)
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
      else()
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
      endif()
    endif()
  endif()
endfunction()
