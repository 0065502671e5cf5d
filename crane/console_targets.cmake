# Console screen (pipes and a real pty), console reader output, child
# processes (a tiny test program copied into a temp folder), reports and
# the set command.
project_add_test(crane_console_tests LABELS unit
  SOURCES tests/console_screen_test.cpp
  LIBS crane_core common_testing)

add_executable(crane_procmanager_child tests/procmanager_child.cpp)
project_add_test(crane_procmanager_tests LABELS unit
  SOURCES tests/procmanager_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_procmanager_tests crane_procmanager_child)
