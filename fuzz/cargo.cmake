# Reading cargo.json, loading_plan.json and truck results, then planning and
# printing what was read. The sources are compiled into the target so that
# libFuzzer sees their coverage.
set(CARGO_FUZZ_SOURCES
  crane/machine/cargo_settings.cpp crane/machine/units.cpp libcargo/json_time.cpp
  libcargo/json_fields.cpp libcargo/crane_json.cpp crane/planner/truck_result.cpp
  crane/planner/cargo.cpp crane/planner/cargo_layout.cpp crane/planner/plan.cpp
  crane/planner/cargo_report.cpp)
list(TRANSFORM CARGO_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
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
