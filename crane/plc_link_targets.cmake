# Test servers for the PLC link (libmodbus linked into tests and benches only).
if(TARGET PkgConfig::MODBUS)
  add_library(crane_modbus_testing STATIC tests/modbus_test_server.cpp)
  target_include_directories(crane_modbus_testing PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(crane_modbus_testing PUBLIC PkgConfig::MODBUS Threads::Threads)

  project_add_test(crane_modbus_unit_tests LABELS unit
    SOURCES tests/modbus_frame_test.cpp
    LIBS crane_core common_testing)
  # Crafted replies from our own fake server.
  project_add_test(crane_modbus_transport_tests LABELS unit
    SOURCES tests/modbus_transport_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
  # libmodbus server, mbpoll.
  project_add_test(crane_modbus_transport_peer_tests LABELS peer
    SOURCES tests/modbus_transport_peer_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
  project_add_test(crane_modbus_poll_tests LABELS peer
    SOURCES tests/modbus_poll_test.cpp
    LIBS crane_core crane_modbus_testing common_testing)
endif()
