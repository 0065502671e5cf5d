# Cargo layout and loading planner: settings, records and files, layout, planner, reports.
list(APPEND CRANE_SOURCES cargo_settings.cpp)
