# The hub manager's motion callback, which runs on the Modbus poll task.
add_executable(hub_motion_bench ${CMAKE_CURRENT_LIST_DIR}/hub_motion_bench.cpp)
target_link_libraries(hub_motion_bench PRIVATE crane_hub crane_plc_link benchmark::benchmark)
