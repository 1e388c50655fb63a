# The loopback block proxy: the sniffing functions, and the proxy itself over real sockets in a
# private network namespace of the test process (skipped where one cannot be made).
wm_test(test_listener
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/listener_sniff_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/listener_test.cpp
  LIBS wm_listener)
