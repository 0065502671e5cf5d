# Scene analysis: whole truck-bed analysis per phase and plane-fit throughput.
add_executable(bench_analysis analysis_bench.cpp)
target_link_libraries(bench_analysis PRIVATE vantor_analysis truck_cloud)
target_compile_definitions(bench_analysis PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
