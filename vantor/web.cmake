# Web viewer: HTTP server, event stream and the embedded browser application.
set(VANTOR_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(VANTOR_THREE_DIR ${PROJECT_SOURCE_DIR}/node_modules/three)
if(NOT EXISTS ${VANTOR_THREE_DIR}/build/three.module.min.js)
  message(FATAL_ERROR "node_modules/three is missing: run scripts/setup (it runs npm ci) before configuring")
endif()
# The vendor folder beside the page is what browsers load, from disk or embedded.
foreach(pair
    "build/three.module.min.js=three.module.min.js"
    "examples/jsm/controls/OrbitControls.js=addons/OrbitControls.js"
    "examples/jsm/renderers/CSS2DRenderer.js=addons/CSS2DRenderer.js"
    "LICENSE=THREE_LICENSE.txt")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  get_filename_component(todir ${VANTOR_WEB_DIR}/vendor/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${todir})
  file(COPY_FILE ${VANTOR_THREE_DIR}/${from} ${VANTOR_WEB_DIR}/vendor/${to} ONLY_IF_DIFFERENT)
endforeach()
set(VANTOR_WEB_FILES index.html boot.js app.js softrenderer.js style.css
  vendor/three.module.min.js vendor/addons/OrbitControls.js vendor/addons/CSS2DRenderer.js
  vendor/THREE_LICENSE.txt)
set(VANTOR_WEB_DEPS "")
foreach(f ${VANTOR_WEB_FILES})
  list(APPEND VANTOR_WEB_DEPS ${VANTOR_WEB_DIR}/${f})
endforeach()
set(VANTOR_WEB_EMBED ${CMAKE_CURRENT_BINARY_DIR}/web_embedded.cpp)
string(REPLACE ";" "|" VANTOR_WEB_FILES_ARG "${VANTOR_WEB_FILES}")
add_custom_command(OUTPUT ${VANTOR_WEB_EMBED}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${VANTOR_WEB_DIR} -DOUT=${VANTOR_WEB_EMBED}
          "-DFILES=${VANTOR_WEB_FILES_ARG}" -P ${VANTOR_WEB_DIR}/embed.cmake
  DEPENDS ${VANTOR_WEB_DEPS} ${VANTOR_WEB_DIR}/embed.cmake
  COMMENT "Embedding the viewer's web files"
  VERBATIM)
list(APPEND VANTOR_SOURCES web_conn.cpp web_server.cpp ${VANTOR_WEB_EMBED})
