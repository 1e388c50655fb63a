# The proxy's host sniffing over arbitrary first bytes of a connection.
wm_fuzzer(fuzz_listener_sniff
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/listener_sniff_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/daemon/proxy/listener_sniff.cpp)
