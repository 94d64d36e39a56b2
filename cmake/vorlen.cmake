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

# vorlen_test(NAME SOURCES a_test.cpp ... DEPS vorlen_x ... [LABELS slow] [PREFIX name.]
#             [LIMIT seconds])
# Every case of the binary becomes its own CTest test, found when ctest runs
# (so a build does not wait on it). Listing the cases starts the program,
# which loads a hundred shared libraries: a fraction of a second of work,
# but several seconds of waiting on a crowded machine or a slow disk, and
# one listing past its limit fails the whole run before any test. So the
# listing may take as long as one test may run.
function(vorlen_test name)
  # PREFIX goes before each case's name: a binary that runs another's cases
  # in other surroundings keeps their names apart.
  cmake_parse_arguments(T "" "PREFIX;LIMIT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  set(limit 300)  # seconds
  # A binary whose cases read whole villages of tens of MB again and again
  # may take a few minutes each on a crowded machine of two cores.
  if(T_LIMIT)
    set(limit ${T_LIMIT})
  endif()
  # A test's binary lies apart from the program: it finds the guard program
  # of the children it starts by the path given here.
  add_dependencies(${name}_test dunmir-guard)
  gtest_discover_tests(${name}_test
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${limit}
    PROPERTIES LABELS "${name};${T_LABELS}" TIMEOUT ${limit}
    ENVIRONMENT "VORLEN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
    ENVIRONMENT_MODIFICATION "VORLEN_CHILD_GUARD=set:${VORLEN_GUARD_PROGRAM}")
endfunction()

# vorlen_unity_batches(): the unity build's batches, written by the project.
# CMake's own unity files include each source by its absolute path, and that
# path is part of what ccache hashes, so a checkout in any other folder (a
# fresh clone, CI) never found the cache warm. These batches name each source
# from the project's root, as the compiler's include path reaches it, so they
# read alike wherever the checkout lies. Call once, after every target exists.
function(vorlen_unity_batches)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${own})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(kept)
    set(batch)
    set(batches)
    set(count 0)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_project)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
      if(source MATCHES "\\$<" OR NOT path MATCHES "\\.(cpp|cc)$" OR NOT in_project OR in_build)
        list(APPEND kept ${source})
        continue()
      endif()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      string(APPEND batch "#include \"${path}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL CMAKE_UNITY_BUILD_BATCH_SIZE)
        list(APPEND batches "${batch}")
        set(batch)
        set(count 0)
      endif()
    endforeach()
    if(count GREATER 0)
      list(APPEND batches "${batch}")
    endif()
    set(n 0)
    foreach(batch IN LISTS batches)
      set(file ${PROJECT_BINARY_DIR}/unity/${target}_${n}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// One batch of ${target}'s sources.\n${batch}")
      list(APPEND kept ${file})
      math(EXPR n "${n} + 1")
    endforeach()
    set_target_properties(${target} PROPERTIES SOURCES "${kept}" UNITY_BUILD OFF)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# vorlen_test_paths(TARGET NAME path [NAME path ...]): paths of this checkout
# that a test reaches (the program, a stand-in, its data files) as the macros
# NAME. A path on the compiler's command line differs from one checkout to
# the next, so ccache compiled such a test again in every fresh clone; here
# the test's sources see only declarations, alike in every checkout, and the
# values go into a small source of their own written into the build folder.
function(vorlen_test_paths target)
  set(decls "// The paths ${target} reaches; their values are in ${target}_paths.cpp.\n#pragma once\n")
  set(defs "// The paths of this checkout that ${target} reaches.\n#include \"${target}_paths.h\"\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND decls "extern \"C\" const char* const vorlen_path_${name};\n#define ${name} vorlen_path_${name}\n")
    string(APPEND defs "extern \"C\" const char* const vorlen_path_${name} = \"${value}\";\n")
  endwhile()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/paths)
  file(GENERATE OUTPUT ${dir}/${target}_paths.h CONTENT "${decls}")
  file(GENERATE OUTPUT ${dir}/${target}_paths.cpp CONTENT "${defs}")
  target_sources(${target} PRIVATE ${dir}/${target}_paths.cpp)
  target_compile_options(${target} PRIVATE "SHELL:-include ${dir}/${target}_paths.h")
endfunction()
