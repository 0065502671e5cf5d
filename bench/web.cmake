# The viewer's points route over HTTP, plain and gzip-compressed.
if(TARGET vantor_core)
  add_executable(web_points_bench ${CMAKE_CURRENT_LIST_DIR}/web_points.cpp)
  target_link_libraries(web_points_bench PRIVATE vantor_core PkgConfig::HTTPLIB)
endif()
