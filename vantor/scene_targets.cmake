project_add_test(vantor_scene_tests LABELS unit
  SOURCES tests/geom_test.cpp tests/protocol_test.cpp tests/scene_test.cpp tests/diag_test.cpp tests/pcd_test.cpp
  LIBS vantor_core common_testing)

project_add_test(vantor_scene_peer_tests LABELS peer
  SOURCES tests/pcd_peer_test.cpp tests/scan_line_peer_test.cpp
  LIBS vantor_core common_testing)
