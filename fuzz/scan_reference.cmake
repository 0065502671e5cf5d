# reference.json: decoding a file, then writing and reading back what was read.
project_add_fuzzer(reference_file
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_reference_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/crane/workflows/reference_store.cpp
          ${PROJECT_SOURCE_DIR}/crane/workflows/marker_result.cpp
  LIBS crane_workflows common)
if(TARGET reference_file)
  target_include_directories(reference_file PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(reference_file PRIVATE -fsanitize=address,undefined)
    target_link_options(reference_file PRIVATE -fsanitize=address,undefined)
  endif()
endif()
