# corvex's framing of received bytes into chunks and its reading of
# registration lines and classes. The sources are compiled into the target so
# that libFuzzer sees their coverage.
project_add_fuzzer(corvex_framing
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/corvex_framing_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/corvex/framing.cpp
          ${PROJECT_SOURCE_DIR}/corvex/registration.cpp)
if(TARGET corvex_framing)
  target_include_directories(corvex_framing PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT SANITIZE)
    target_compile_options(corvex_framing PRIVATE -fsanitize=address,undefined)
    target_link_options(corvex_framing PRIVATE -fsanitize=address,undefined)
  endif()
endif()
