# The crane program.
add_executable(crane main.cpp)
target_link_libraries(crane PRIVATE crane_core)
