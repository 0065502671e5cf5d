project_add_test(crane_machine_tests LABELS unit
  SOURCES tests/statemachine_test.cpp tests/motion_owner_test.cpp tests/fault_codes_test.cpp
          tests/units_test.cpp tests/config_test.cpp
  LIBS crane_core common_testing)

# Axis and reference commands against a real libmodbus server (the test
# server library comes from the PLC link's fragment).
if(TARGET PkgConfig::MODBUS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/modbus_test_server.cpp)
  project_add_test(crane_machine_peer_tests LABELS peer
    SOURCES tests/modbus_axis_test.cpp tests/modbus_reference_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
endif()
