# vantor's scan intake: frame placement while the cloud grows to 4.5 M points,
# and PCD writing and reading of 1 M points next to PCL's converter.
add_executable(scene_rx_bench ${CMAKE_CURRENT_LIST_DIR}/scene_rx.cpp)
target_link_libraries(scene_rx_bench PRIVATE vantor_document vantor_scene)
add_executable(scene_pcd_bench ${CMAKE_CURRENT_LIST_DIR}/scene_pcd.cpp)
target_link_libraries(scene_pcd_bench PRIVATE vantor_scene common_testing)
