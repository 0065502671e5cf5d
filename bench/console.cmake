# crane's console log path (full screen on a pty, line mode).
add_executable(console_printlog_bench ${CMAKE_CURRENT_LIST_DIR}/console_printlog.cpp)
target_link_libraries(console_printlog_bench PRIVATE crane_console benchmark::benchmark)
