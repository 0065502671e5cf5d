# The viewer's HTTP library; the server's tests and the browser tests.
target_link_libraries(vantor_core PUBLIC PkgConfig::HTTPLIB)
