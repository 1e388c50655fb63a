# The loopback block proxy: the sniffing functions, and the proxy itself over real sockets in a
# private network namespace of the test process (skipped where one cannot be made).
wm_test(test_proxy
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_sniff_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/proxy_test.cpp
  LIBS wm_proxy)
