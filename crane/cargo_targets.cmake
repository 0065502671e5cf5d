project_add_test(crane_cargo_tests LABELS unit
  SOURCES tests/cargo_settings_test.cpp tests/cargo_files_test.cpp tests/cargo_layout_test.cpp
          tests/plan_planner_test.cpp tests/cargo_report_test.cpp tests/cargo_truck_result_test.cpp
  LIBS crane_core common_testing)
target_compile_definitions(crane_cargo_tests PRIVATE
  CARGO_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
