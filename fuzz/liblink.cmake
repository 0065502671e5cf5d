# Hub line parsing of the link client. The parsing sources are compiled into
# the target so that libFuzzer sees their coverage.
project_add_fuzzer(liblink_envelope
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/liblink_envelope_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/liblink/hub_envelope.cpp
          ${PROJECT_SOURCE_DIR}/liblink/line_splitter.cpp
  LIBS common)
if(TARGET liblink_envelope)
  target_include_directories(liblink_envelope PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(liblink_envelope PRIVATE -fsanitize=address,undefined)
    target_link_options(liblink_envelope PRIVATE -fsanitize=address,undefined)
  endif()
endif()
