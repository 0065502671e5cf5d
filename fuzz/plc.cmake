# The simulator's request framing and handler, with the model it drives. The
# sources are compiled into the target so that libFuzzer sees their coverage.
project_add_fuzzer(plc_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plc_request_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/plc/modbus_request.cpp
          ${PROJECT_SOURCE_DIR}/plc/register_map.cpp
          ${PROJECT_SOURCE_DIR}/plc/process_model.cpp
  LIBS common)
if(TARGET plc_request)
  target_include_directories(plc_request PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(plc_request PRIVATE -fsanitize=address,undefined)
    target_link_options(plc_request PRIVATE -fsanitize=address,undefined)
  endif()
endif()
