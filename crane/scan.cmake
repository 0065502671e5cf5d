# Scan workflow, its axis wait, the reference data file and the scan results.
list(APPEND CRANE_SOURCES marker_result.cpp scan_workflow.cpp)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/hub_manager.h)
  list(APPEND CRANE_SOURCES scan_hub.cpp)
endif()
