# vantor's plan intake (payloads, JSON records, argument parsers) and the
# truck-bed and marker analyses on arbitrary small clouds. The sources are
# compiled into the target so that libFuzzer sees their coverage.
set(VANTOR_ANALYSIS_FUZZ_SOURCES
  scene/geom.cpp document/protocol.cpp scene/scene.cpp scene/scene_assembly.cpp
  analysis/scene_rotate.cpp scene/diag.cpp scene/pcd.cpp analysis/analysis.cpp analysis/held_log.cpp
  analysis/region.cpp
  analysis/truck_bed.cpp analysis/marker.cpp analysis/work_pool.cpp document/cargo.cpp)
list(TRANSFORM VANTOR_ANALYSIS_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/vantor/)
list(APPEND VANTOR_ANALYSIS_FUZZ_SOURCES ${PROJECT_SOURCE_DIR}/libcargo/vantor_json.cpp)
# The target is fuzz_vantor_analysis: vantor_analysis is the analysis library.
project_add_fuzzer(fuzz_vantor_analysis
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantor_analysis_fuzz.cpp ${VANTOR_ANALYSIS_FUZZ_SOURCES}
  LIBS common liblink ZLIB::ZLIB)
if(TARGET fuzz_vantor_analysis)
  target_include_directories(fuzz_vantor_analysis PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(fuzz_vantor_analysis PRIVATE -fsanitize=address,undefined)
    target_link_options(fuzz_vantor_analysis PRIVATE -fsanitize=address,undefined)
  endif()
endif()
