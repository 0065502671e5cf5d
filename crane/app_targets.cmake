# The crane program. It wires every subsystem of crane_core, so it is only
# declared once their sources are all in the library.
set(CRANE_PROGRAM_PARTS scan_sequence.cpp scan_persist.cpp scan_results.cpp load_control.cpp
  load_run.cpp grab_manager.cpp hub_manager.cpp procmanager.cpp console_reports.cpp)
set(CRANE_PROGRAM_READY TRUE)
foreach(part ${CRANE_PROGRAM_PARTS})
  if(NOT part IN_LIST CRANE_SOURCES)
    set(CRANE_PROGRAM_READY FALSE)
  endif()
endforeach()
if(CRANE_PROGRAM_READY)
  add_executable(crane main.cpp)
  target_link_libraries(crane PRIVATE crane_core)
else()
  message(STATUS "crane: the program waits for all of its subsystems")
endif()

# Console command tests: the interpreter and machine commands against the
# real plc, the cargo, plan and load commands on files in a temporary HOME,
# the reference and scan commands.
if(CRANE_PROGRAM_READY)
  project_add_test(crane_console_commands_tests LABELS peer
    SOURCES tests/console_commands_interpreter_test.cpp tests/console_commands_cargo_test.cpp
      tests/console_commands_ref_test.cpp
    LIBS crane_core common_testing)
  add_dependencies(crane_console_commands_tests plc)
endif()

# Start-up wiring and the link safety reactions, with plc stopped and restarted.
if(CRANE_PROGRAM_READY)
  project_add_test(crane_app_tests LABELS peer
    SOURCES tests/app_test.cpp
    LIBS crane_core common_testing)
  add_dependencies(crane_app_tests plc)
endif()
