# Cargo layout and loading planner: settings, records and files, layout, planner, reports.
list(APPEND CRANE_SOURCES
  cargo_settings.cpp json_time.cpp json_fields.cpp truck_result.cpp cargo.cpp cargo_layout.cpp
  plan.cpp cargo_report.cpp)
