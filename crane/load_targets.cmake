# Grab manager and load workflow tests, against the real plc simulator.
project_add_test(crane_grab_tests LABELS peer
  SOURCES tests/grab_manager_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_grab_tests plc)
project_add_test(crane_load_tests LABELS peer
  SOURCES tests/load_workflow_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_load_tests plc)
if(TARGET PkgConfig::MODBUS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/modbus_test_server.cpp)
  project_add_test(crane_load_plan_tests LABELS peer
    SOURCES tests/load_plan_source_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
endif()
# Stops landing at every write of a load run and a scan run, on an in-process PLC.
project_add_test(crane_workflow_stop_tests LABELS unit
  SOURCES tests/workflow_stop_test.cpp
  LIBS crane_core common_testing)
# The same against the plc simulator behind a recording proxy.
project_add_test(crane_workflow_stop_plc_tests LABELS peer
  SOURCES tests/workflow_stop_plc_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_workflow_stop_plc_tests plc)

# Scan and load kept apart, through the start-up wiring, against the plc
# simulator behind a recording proxy that serves the load trigger.
project_add_test(crane_motion_interlock_tests LABELS peer
  SOURCES tests/motion_interlock_test.cpp tests/plc_recording_proxy.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_motion_interlock_tests plc)
