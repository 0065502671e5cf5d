add_executable(vantor main.cpp)
target_link_libraries(vantor PRIVATE vantor_core)

project_add_test(vantor_analysis_tests LABELS unit
  SOURCES tests/analysis_test.cpp tests/region_test.cpp tests/truck_bed_test.cpp
          tests/marker_test.cpp tests/cargo_test.cpp tests/config_test.cpp
  LIBS vantor_core truck_cloud common_testing)
add_dependencies(vantor_analysis_tests vantor)

# Checks against outside implementations (Open3D, numpy) run by python3.
project_add_test(vantor_analysis_peer_tests LABELS peer
  SOURCES tests/analysis_peer_test.cpp
  LIBS vantor_core truck_cloud common_testing)
