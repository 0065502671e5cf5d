# Grab manager and load workflow.
list(APPEND CRANE_SOURCES load_cancel.cpp)
