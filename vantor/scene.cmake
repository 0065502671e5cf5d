# Scene record, geometry, hub line codec, scan assembly, diagnostics, point files.
list(APPEND VANTOR_SOURCES
  geom.cpp protocol.cpp scene.cpp scene_assembly.cpp scene_rotate.cpp diag.cpp pcd.cpp)
