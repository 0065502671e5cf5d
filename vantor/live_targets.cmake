# The live mode needs the hub link and the console helpers.
target_link_libraries(vantor_core PUBLIC liblink func)

project_add_test(vantor_live_tests LABELS unit
  SOURCES tests/doc_test.cpp tests/dispatch_test.cpp tests/load_progress_test.cpp tests/snapshot_test.cpp
  LIBS vantor_core truck_cloud common_testing)

# The hub adapter against the real relay and the live program itself.
project_add_test(vantor_live_peer_tests LABELS peer
  SOURCES tests/hub_test.cpp tests/live_test.cpp
  LIBS vantor_core common_testing)
add_dependencies(vantor_live_peer_tests vantor corvex)
