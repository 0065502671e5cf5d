# vantor's plan intake (payloads, JSON records, argument parsers) and the
# truck-bed and marker analyses on arbitrary small clouds. The sources are
# compiled into the target so that libFuzzer sees their coverage.
set(VANTOR_ANALYSIS_FUZZ_SOURCES
  geom.cpp protocol.cpp scene.cpp scene_assembly.cpp scene_rotate.cpp diag.cpp pcd.cpp
  analysis.cpp region.cpp truck_bed.cpp marker.cpp cargo.cpp)
list(TRANSFORM VANTOR_ANALYSIS_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/vantor/)
project_add_fuzzer(vantor_analysis
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantor_analysis_fuzz.cpp ${VANTOR_ANALYSIS_FUZZ_SOURCES}
  LIBS common liblink ZLIB::ZLIB)
if(TARGET vantor_analysis)
  target_include_directories(vantor_analysis PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(vantor_analysis PRIVATE -fsanitize=address,undefined)
    target_link_options(vantor_analysis PRIVATE -fsanitize=address,undefined)
  endif()
endif()
