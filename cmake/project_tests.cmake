# project_add_test(<name> LABELS <label...> SOURCES <src...> [LIBS <lib...>])
# Builds one GoogleTest executable and registers its cases with CTest under
# the given labels (unit, peer, e2e, browser). Tests see SOURCE_DIR (the
# repository) in their environment and the compile definition
# TEST_SOURCE_DIR; programs are found beside the test executable (bin/).
# (Only one environment entry: CMake 3.25's test discovery splits a list.)
function(project_add_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    # Declared but not built, so settings the caller adds to it still apply.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  foreach(label ${T_LABELS})
    set_property(GLOBAL APPEND PROPERTY PROJECT_TESTS_${label} ${name})
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 30)
endfunction()

# project_add_fuzzer(<name> SOURCES <src...> [LIBS <lib...>])
# Only with -DFUZZ=ON under clang; each target links libFuzzer. The program
# is named fuzz_<name> (scripts/test runs every bin/fuzz_* briefly); seeds
# may go in fuzz/corpus/<name>/.
function(project_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  string(REGEX REPLACE "^fuzz_" "" short ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME fuzz_${short})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# project_label_target(<target> <label...>)
# One target that builds the test executables of the given labels and every
# program a test starts, so a build for some labels only (the TSan run of
# scripts/test) builds no more than they need. Call after all folders.
function(project_label_target target)
  add_custom_target(${target})
  foreach(label ${ARGN})
    get_property(tests GLOBAL PROPERTY PROJECT_TESTS_${label})
    if(tests)
      add_dependencies(${target} ${tests})
    endif()
  endforeach()
  foreach(program crane vantor corvex plc lidar_standin make_truck_cloud crane_procmanager_child
                  web_test_server)
    if(TARGET ${program})
      add_dependencies(${target} ${program})
    endif()
  endforeach()
endfunction()
