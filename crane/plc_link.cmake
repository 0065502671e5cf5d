# PLC link: register map, Modbus TCP transport, client records and poll loop.
list(APPEND CRANE_SOURCES modbus_transport.cpp modbus_transactions.cpp modbus_client.cpp modbus_poll.cpp)
