# Grab manager and load workflow.
list(APPEND CRANE_SOURCES
  plc_port.cpp command_gate.cpp load_cancel.cpp grab_manager.cpp load_control.cpp load_waits.cpp load_run.cpp load_wiring.cpp load_ports.cpp
  load_start_args.cpp)
