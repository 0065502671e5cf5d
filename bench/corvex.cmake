# corvex relay: throughput, latency and stuck-receiver runs against the real binary.
add_executable(corvex_bench ${CMAKE_CURRENT_LIST_DIR}/corvex_relay.cpp)
target_link_libraries(corvex_bench PRIVATE common_testing Threads::Threads)
add_dependencies(corvex_bench corvex)
