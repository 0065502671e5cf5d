# vantor's viewer snapshots: the points payload and the status and scene JSON
# over a 2 M point truck scan.
add_executable(vantorlive_snapshot_bench ${CMAKE_CURRENT_LIST_DIR}/vantorlive_snapshot.cpp)
target_link_libraries(vantorlive_snapshot_bench PRIVATE vantor_document truck_cloud)
