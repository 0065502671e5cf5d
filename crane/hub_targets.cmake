# The hub manager owns the process's hub link.
target_link_libraries(crane_core PUBLIC liblink)
