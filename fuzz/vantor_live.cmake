# vantor's command interpreter and hub line dispatch over one scene document:
# commands, load and hook texts, cargo and plan payloads, positions and scan
# data. The live sources are compiled into the target so that libFuzzer sees
# their coverage; the rest comes from the libraries.
set(VANTOR_LIVE_FUZZ_SOURCES
  document/doc.cpp document/snapshot.cpp document/dispatch.cpp document/commands.cpp
  document/commands_text.cpp document/load_progress.cpp)
list(TRANSFORM VANTOR_LIVE_FUZZ_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/vantor/)
project_add_fuzzer(vantor_commands
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vantor_commands_fuzz.cpp ${VANTOR_LIVE_FUZZ_SOURCES}
  LIBS vantor_document vantor_analysis)
if(TARGET vantor_commands)
  target_include_directories(vantor_commands PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(vantor_commands PRIVATE -fsanitize=address,undefined)
    target_link_options(vantor_commands PRIVATE -fsanitize=address,undefined)
  endif()
endif()
