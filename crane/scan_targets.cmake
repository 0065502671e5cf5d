# Scan workflow and reference data tests.
project_add_test(crane_scan_tests LABELS unit
  SOURCES tests/reference_store_test.cpp tests/scan_workflow_test.cpp
  LIBS crane_core common_testing)
target_compile_definitions(crane_scan_tests PRIVATE SCAN_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")

# Against a libmodbus server standing in for the PLC, and against the plc simulator.
if(TARGET crane_modbus_testing)
  project_add_test(crane_scan_peer_tests LABELS peer
    SOURCES tests/scan_axis_wait_test.cpp tests/scan_autoplan_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/plc/CMakeLists.txt)
  project_add_test(crane_scan_sequence_tests LABELS peer
    SOURCES tests/scan_sequence_test.cpp
    LIBS crane_core common_testing)
  add_dependencies(crane_scan_sequence_tests plc)
endif()
