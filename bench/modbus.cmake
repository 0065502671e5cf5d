# crane's Modbus client against libmodbus's own server and a plain ping-pong
# server, next to libmodbus's client and a plain blocking client.
add_executable(modbus_client_bench ${CMAKE_CURRENT_LIST_DIR}/modbus_client_bench.cpp)
target_link_libraries(modbus_client_bench PRIVATE crane_plc_link crane_modbus_testing PkgConfig::MODBUS Threads::Threads)
