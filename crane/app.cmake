# crane's console command interpreter, console commands and start-up wiring.
list(APPEND CRANE_SOURCES
  console_commands_util.cpp
  console_commands_loadargs.cpp
)
