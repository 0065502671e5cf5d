# The viewer's HTTP library; the server's tests and the browser tests.
target_link_libraries(vantor_core PUBLIC PkgConfig::HTTPLIB)
project_add_test(vantor_web_tests LABELS peer
  SOURCES tests/web_server_test.cpp
  LIBS vantor_core common_testing PkgConfig::HTTPLIB ZLIB::ZLIB)

# Serves the viewer over a scripted scene for the browser tests.
add_executable(web_test_server tests/web_test_server.cpp)
target_link_libraries(web_test_server PRIVATE vantor_core)

# The page in headless Chromium; skipped (77) without chromium or node_modules.
find_program(VANTOR_NODE node)
if(VANTOR_NODE)
  add_test(NAME vantor_web_browser
    COMMAND ${VANTOR_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/viewer.test.mjs)
else()
  add_test(NAME vantor_web_browser COMMAND sh -c "echo 'SKIP: no node'; exit 77")
endif()
set_tests_properties(vantor_web_browser PROPERTIES LABELS browser SKIP_RETURN_CODE 77 TIMEOUT 180
  ENVIRONMENT "BIN_DIR=${CMAKE_BINARY_DIR}/bin;SOURCE_DIR=${PROJECT_SOURCE_DIR}")
