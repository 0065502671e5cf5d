# crane's Modbus client against a libmodbus server, next to libmodbus's own
# client on the same server.
if(TARGET crane_core AND TARGET crane_modbus_testing)
  add_executable(modbus_client_bench ${CMAKE_CURRENT_LIST_DIR}/modbus_client_bench.cpp)
  target_link_libraries(modbus_client_bench PRIVATE crane_core crane_modbus_testing)
endif()
