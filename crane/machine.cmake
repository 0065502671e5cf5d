# Machine state, fault codes, units, crane.json and the axis/reference commands.
list(APPEND CRANE_SOURCES statemachine.cpp fault_codes.cpp units.cpp config.cpp)
