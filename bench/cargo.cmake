# Grab planner speed on full 64-bag layers and a 128-bag two-layer job.
add_executable(cargo_plan_bench ${CMAKE_CURRENT_LIST_DIR}/cargo_plan_bench.cpp)
target_link_libraries(cargo_plan_bench PRIVATE crane_planner benchmark::benchmark)
