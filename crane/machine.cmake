# Machine state, fault codes, units, crane.json and the axis and reference
# commands of the Modbus client.
list(APPEND CRANE_SOURCES statemachine.cpp motion_owner.cpp fault_codes.cpp units.cpp config.cpp
  modbus_axis.cpp modbus_reference.cpp)
