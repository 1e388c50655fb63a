# The proxy's host sniffing over arbitrary first bytes of a connection.
wm_fuzzer(fuzz_proxy_sniff
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_sniff_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/daemon/proxy/proxy_sniff.cpp)
