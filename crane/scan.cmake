# Scan workflow, its axis wait, the reference data file and the scan results.
list(APPEND CRANE_SOURCES
  marker_result.cpp reference_store.cpp scan_workflow.cpp scan_axis_wait.cpp scan_sequence.cpp
  scan_persist.cpp scan_results.cpp)
