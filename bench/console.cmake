# crane's console log path (full screen on a pty, line mode).
if(TARGET crane_core)
  add_executable(console_printlog_bench ${CMAKE_CURRENT_LIST_DIR}/console_printlog.cpp)
  target_link_libraries(console_printlog_bench PRIVATE crane_core benchmark::benchmark)
endif()
