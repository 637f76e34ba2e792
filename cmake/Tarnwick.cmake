# The tests' time limits grow with the patience the test command gives a
# machine with few cores or busy with other work, as the tests' own waits do.
set(TARNWICK_TEST_PATIENCE 1 CACHE STRING "Factor on every test's time limit (scripts/test.sh sets it)")
function(tarnwick_timeout out seconds)
  math(EXPR _limit "${seconds} * ${TARNWICK_TEST_PATIENCE}")
  set(${out} ${_limit} PARENT_SCOPE)
endfunction()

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
  tarnwick_add_suite_tests(tests_${name} LABEL ${name} ${ARGN})
endfunction()

# _tarnwick_label_root(SUITE TEST): adds the label `root` to TEST when SUITE's
# name ends in AsRoot.
function(_tarnwick_label_root suite test)
  if(suite MATCHES "AsRoot$")
    set_property(TEST ${test} APPEND PROPERTY LABELS root)
  endif()
endfunction()

# tarnwick_add_suite_tests(TARGET LABEL label [SPLIT suite...] [ALONE suite...] [ENVIRONMENT var=value...])
# registers one CTest test a GoogleTest suite of TARGET's sources, named after
# the suite, rather than a process a test: under the sanitizers starting a
# test process costs about half a second, and a Qt view suite loads its QML
# once instead of once a test. The suites named after SPLIT run a test a
# process (named Suite.Test), for tests that mostly wait, so that they overlap.
# The suites named after ALONE run first, with no other test beside them:
# they compare a test volume's free space before and after, which other
# tests' writes, or what the whole run left on the volume, would move, or
# they drop the whole machine's page cache, which tests of what a read
# leaves cached would see.
# A suite whose name ends in AsRoot also carries the label `root`: the test
# command runs only those as root and everything else as an ordinary user.
# The sources are read at configure time and a change to one configures
# again; one more test compares the suites the binary lists with those
# registered, so a test this reading misses fails instead of never running.
function(tarnwick_add_suite_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "SPLIT;ALONE;ENVIRONMENT")
  target_compile_options(${target} PRIVATE ${TARNWICK_TEST_COMPILE_OPTIONS})
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_suites "")
  foreach(_source IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_dir})
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_source})
    file(STRINGS ${_source} _lines REGEX "^[ \t]*TEST(_F)?[ \t]*\\(")
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "^[ \t]*TEST(_F)?[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        message(FATAL_ERROR "${_source}: cannot read the test's names in: ${_line}")
      endif()
      set(_suite ${CMAKE_MATCH_2})
      list(APPEND _suites ${_suite})
      if(_suite IN_LIST arg_SPLIT)
        set(_name ${_suite}.${CMAKE_MATCH_3})
        add_test(NAME ${_name} COMMAND ${target} --gtest_filter=${_name})
        tarnwick_timeout(_limit 1800)
        # Long tests first: they set the end of a parallel run. Their limit
        # allows for a loaded two-core machine, where one took over ten minutes.
        set_tests_properties(${_name} PROPERTIES LABELS "${arg_LABEL}" TIMEOUT ${_limit} COST 1000
          ENVIRONMENT "${arg_ENVIRONMENT}")
        _tarnwick_label_root(${_suite} ${_name})
        if(_suite IN_LIST arg_ALONE)
          set_tests_properties(${_name} PROPERTIES RUN_SERIAL TRUE COST 2000)
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  foreach(_suite IN LISTS _suites)
    if(NOT _suite IN_LIST arg_SPLIT)
      add_test(NAME ${_suite} COMMAND ${target} --gtest_filter=${_suite}.*)
      tarnwick_timeout(_limit 900)
      set_tests_properties(${_suite} PROPERTIES LABELS "${arg_LABEL}" TIMEOUT ${_limit} ENVIRONMENT "${arg_ENVIRONMENT}")
      _tarnwick_label_root(${_suite} ${_suite})
      if(_suite IN_LIST arg_ALONE)
        set_tests_properties(${_suite} PROPERTIES RUN_SERIAL TRUE COST 2000)
      endif()
    endif()
  endforeach()
  list(SORT _suites)
  add_test(NAME ${target}.EverySuiteRegistered
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> "-DSUITES=${_suites}"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckSuites.cmake)
  set_tests_properties(${target}.EverySuiteRegistered PROPERTIES LABELS ${arg_LABEL} ENVIRONMENT "${arg_ENVIRONMENT}")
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
