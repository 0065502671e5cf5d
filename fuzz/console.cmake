# crane's console input: the key decoder and the text helpers. The sources
# are compiled into the target so that libFuzzer sees their coverage.
project_add_fuzzer(console_input
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console_input_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/crane/console/console_tty.cpp
          ${PROJECT_SOURCE_DIR}/crane/console/console_text.cpp
  LIBS common)
if(TARGET console_input)
  target_include_directories(console_input PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(console_input PRIVATE -fsanitize=address,undefined)
    target_link_options(console_input PRIVATE -fsanitize=address,undefined)
  endif()
endif()
