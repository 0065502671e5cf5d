# Scene analysis: level planes, regions and rectangles, truck bed, ground
# marker, plan intake; settings, command line and the offline mode.
list(APPEND VANTOR_SOURCES
  analysis.cpp region.cpp truck_bed.cpp marker.cpp cargo.cpp config.cpp offline.cpp)
