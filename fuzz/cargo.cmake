# Reading cargo.json, loading_plan.json and truck results, then planning and
# printing what was read. The sources are compiled into the target so that
# libFuzzer sees their coverage.
set(CARGO_FUZZ_SOURCES
  machine/cargo_settings.cpp machine/units.cpp planner/json_time.cpp planner/json_fields.cpp
  planner/truck_result.cpp planner/cargo.cpp planner/cargo_layout.cpp planner/plan.cpp
  planner/cargo_report.cpp)
list(TRANSFORM CARGO_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/crane/)
project_add_fuzzer(cargo_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cargo_files_fuzz.cpp ${CARGO_FUZZ_SOURCES}
  LIBS common)
if(TARGET cargo_files)
  target_include_directories(cargo_files PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(cargo_files PRIVATE -fsanitize=address,undefined)
    target_link_options(cargo_files PRIVATE -fsanitize=address,undefined)
  endif()
endif()
