# Hub manager: core and reports, vantor result intake, remote command interpreter.
list(APPEND CRANE_SOURCES hub_manager.cpp hub_words.cpp hub_commands.cpp hub_commands_run.cpp
  hub_commands_cargo.cpp hub_results.cpp hub_vantor_text.cpp hub_ports.cpp)
