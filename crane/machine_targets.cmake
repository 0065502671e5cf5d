project_add_test(crane_machine_tests LABELS unit
  SOURCES tests/statemachine_test.cpp tests/fault_codes_test.cpp tests/units_test.cpp tests/config_test.cpp
  LIBS crane_core common_testing)
