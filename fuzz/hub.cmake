# vantor's result and marker texts and the remote command words as crane's hub
# manager reads them. The parsing sources are compiled into the target so that
# libFuzzer sees their coverage.
project_add_fuzzer(hub_vantor_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hub_vantor_text_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/crane/hub/hub_vantor_text.cpp
          ${PROJECT_SOURCE_DIR}/crane/hub/hub_words.cpp
          ${PROJECT_SOURCE_DIR}/libcargo/json_time.cpp
  LIBS common)
if(TARGET hub_vantor_text)
  target_include_directories(hub_vantor_text PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(hub_vantor_text PRIVATE nlohmann_json::nlohmann_json)
  if(NOT SANITIZE)
    target_compile_options(hub_vantor_text PRIVATE -fsanitize=address,undefined)
    target_link_options(hub_vantor_text PRIVATE -fsanitize=address,undefined)
  endif()
endif()
