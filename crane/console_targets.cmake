# Console screen (pipes and a real pty), console reader output, child
# processes (a tiny test program copied into a temp folder), reports and
# the set command.
project_add_test(crane_console_tests LABELS unit
  SOURCES tests/console_screen_test.cpp tests/console_reader_test.cpp
  LIBS crane_core common_testing)

add_executable(crane_procmanager_child tests/procmanager_child.cpp)
project_add_test(crane_procmanager_tests LABELS unit
  SOURCES tests/procmanager_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_procmanager_tests crane_procmanager_child)

# Reports and the set command against a libmodbus server playing the PLC.
if(TARGET PkgConfig::MODBUS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/modbus_test_server.cpp)
  project_add_test(crane_console_command_tests LABELS peer
    SOURCES tests/console_reports_test.cpp tests/console_settings_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
endif()

# The crane program itself on a real pty: raw mode while it runs, restored after.
if(TARGET crane)
  project_add_test(crane_console_pty_tests LABELS e2e
    SOURCES tests/console_crane_pty_test.cpp
    LIBS common_testing)
  add_dependencies(crane_console_pty_tests crane)
endif()
