# Helpers that keep each component a small static library of its own, so that
# a test links only what it exercises and one component's build does not wait
# on another's.

# vorlen_component(NAME SOURCES a.cpp ... [DEPS vorlen_x ...] [PRIVATE_DEPS ...])
function(vorlen_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vorlen_${name} STATIC ${C_SOURCES})
  target_include_directories(vorlen_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vorlen_${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORLEN_COMPONENTS vorlen_${name})
endfunction()

# vorlen_test(NAME SOURCES a_test.cpp ... DEPS vorlen_x ... [LABELS slow])
# Every case of the binary becomes its own CTest test, found when ctest runs.
function(vorlen_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${name};${T_LABELS}" TIMEOUT 300
    ENVIRONMENT "VORLEN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
