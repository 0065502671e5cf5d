# The simulator's request rate against a libmodbus reference server, and its
# motion timing under load.
add_executable(plc_throughput ${CMAKE_CURRENT_LIST_DIR}/plc_throughput.cpp)
target_link_libraries(plc_throughput PRIVATE plc_core PkgConfig::MODBUS Threads::Threads)
add_dependencies(plc_throughput plc)
