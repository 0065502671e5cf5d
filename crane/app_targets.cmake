# The crane program.
add_executable(crane main.cpp)
target_link_libraries(crane PRIVATE crane_core)

# Console command tests: the interpreter and machine commands against the
# real plc, the cargo, plan and load commands on files in a temporary HOME,
# the reference and scan commands.
project_add_test(crane_console_commands_tests LABELS peer
  SOURCES tests/console_commands_interpreter_test.cpp tests/console_commands_cargo_test.cpp
    tests/console_commands_ref_test.cpp tests/persist_restart_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_console_commands_tests plc)

# Start-up wiring and the link safety reactions, with plc stopped and restarted.
project_add_test(crane_app_tests LABELS peer
  SOURCES tests/app_test.cpp
  LIBS crane_core common_testing)
add_dependencies(crane_app_tests plc)
