# The viewer's points route of a real vantor over HTTP, plain and gzip, and
# vantor's memory around it.
if(TARGET vantor_core)
  add_executable(web_points_bench ${CMAKE_CURRENT_LIST_DIR}/web_points.cpp)
  target_link_libraries(web_points_bench PRIVATE vantor_core common_testing)
  add_dependencies(web_points_bench vantor)
endif()
