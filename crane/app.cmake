# crane's console command interpreter, console commands and start-up wiring.
list(APPEND CRANE_SOURCES
  console_commands_util.cpp
  console_commands_active.cpp
  console_commands_load.cpp
  console_commands_place.cpp
  console_commands_ref.cpp
  console_interpreter.cpp
  app.cpp
  app_signals.cpp
)
