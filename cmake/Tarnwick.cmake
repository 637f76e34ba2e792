# tarnwick_test_suite(NAME) builds every .cpp under Tests/NAME into one
# GoogleTest binary and registers its tests with CTest.
function(tarnwick_test_suite name)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(tests_${name} ${_sources})
  target_link_libraries(tests_${name} PRIVATE TarnwickCore TestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(tests_${name} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <string> <vector>)
  gtest_discover_tests(tests_${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()

# tarnwick_quiet_string_copies(FILE...): GCC 12 when optimising reports
# out-of-bounds or overlapping memcpy (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread, -Wrestrict) inside the std::string copies it inlines
# into these files, where no bound can be crossed: each warning points into
# libstdc++'s char_traits, reached from a concatenation or a push_back of a
# literal, and silencing one makes the next appear. Only these files and only
# those four warnings are silenced, and only where that compiler optimises.
function(tarnwick_quiet_string_copies)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN}
      DIRECTORY ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Sources/Lumivane ${CMAKE_SOURCE_DIR}/Tests PROPERTIES
      COMPILE_OPTIONS "-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict")
  endif()
endfunction()
