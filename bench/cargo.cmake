# Grab planner speed on full 64-bag layers and a 128-bag two-layer job.
if(TARGET crane_core)
  add_executable(cargo_plan_bench ${CMAKE_CURRENT_LIST_DIR}/cargo_plan_bench.cpp)
  target_link_libraries(cargo_plan_bench PRIVATE crane_core benchmark::benchmark)
endif()
