project_add_test(crane_cargo_tests LABELS unit
  SOURCES tests/cargo_settings_test.cpp
  LIBS crane_core common_testing)
