# The viewer's points route of a real vantor over HTTP, plain and gzip, and
# vantor's memory around it.
add_executable(web_points_bench ${CMAKE_CURRENT_LIST_DIR}/web_points.cpp)
target_link_libraries(web_points_bench PRIVATE vantor_scene common_testing)
add_dependencies(web_points_bench vantor)
