# Scan workflow and reference data tests.
project_add_test(crane_scan_tests LABELS unit
  SOURCES tests/reference_store_test.cpp tests/scan_workflow_test.cpp
  LIBS crane_core common_testing)
target_compile_definitions(crane_scan_tests PRIVATE SCAN_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
