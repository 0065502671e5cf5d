# The live mode needs the hub link and the console helpers.
target_link_libraries(vantor_core PUBLIC liblink func)

project_add_test(vantor_live_tests LABELS unit
  SOURCES tests/doc_test.cpp tests/dispatch_test.cpp tests/load_progress_test.cpp tests/snapshot_test.cpp
  LIBS vantor_core truck_cloud common_testing)
