# Console screen and log writer, console reader output, child processes,
# and the report and settings commands.
list(APPEND CRANE_SOURCES console.cpp console_tty.cpp console_text.cpp console_reader.cpp procmanager.cpp
  console_reports.cpp console_settings.cpp)
