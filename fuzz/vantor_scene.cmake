# vantor's hub line decoding (Base64, zlib, frame placement) and point-file
# reading. The sources are compiled into the targets so that libFuzzer sees
# their coverage.
set(VANTOR_SCENE_FUZZ_SOURCES scene/geom.cpp document/protocol.cpp scene/scene.cpp
  scene/scene_assembly.cpp scene/diag.cpp scene/pcd.cpp)
list(TRANSFORM VANTOR_SCENE_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/vantor/)
foreach(t vantor_decode_line vantor_point_cloud)
  project_add_fuzzer(${t}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${t}_fuzz.cpp ${VANTOR_SCENE_FUZZ_SOURCES}
    LIBS common liblink ZLIB::ZLIB)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
    if(NOT SANITIZE)
      target_compile_options(${t} PRIVATE -fsanitize=address,undefined)
      target_link_options(${t} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
endforeach()
