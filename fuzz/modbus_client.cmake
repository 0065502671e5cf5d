# crane's Modbus reply parsing: header, function byte and data unit checks.
project_add_fuzzer(modbus_client_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/modbus_client_reply_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/crane/plc_link/modbus_transport.cpp
  LIBS common)
if(TARGET modbus_client_reply)
  target_include_directories(modbus_client_reply PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(modbus_client_reply PRIVATE -fsanitize=address,undefined)
    target_link_options(modbus_client_reply PRIVATE -fsanitize=address,undefined)
  endif()
endif()
