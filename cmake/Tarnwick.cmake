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
