# The hub manager owns the process's hub link.
target_link_libraries(crane_core PUBLIC liblink)

project_add_test(crane_hub_tests LABELS unit
  SOURCES tests/hub_manager_test.cpp tests/hub_results_test.cpp
          ${PROJECT_SOURCE_DIR}/liblink/tests/test_hub.cpp
  LIBS crane_core common_testing)

# Through the real relay with a python3 hub client, and the real PLC simulator
# (or a libmodbus register server where the simulator serves no register).
if(TARGET PkgConfig::MODBUS AND EXISTS ${PROJECT_SOURCE_DIR}/corvex/CMakeLists.txt
   AND EXISTS ${PROJECT_SOURCE_DIR}/plc/CMakeLists.txt)
  project_add_test(crane_hub_peer_tests LABELS e2e
    SOURCES tests/hub_peer_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
  add_dependencies(crane_hub_peer_tests corvex plc)
endif()
