# The loopback block proxy on the real ports 80 and 443: a small driver binds it and sets the
# names on a break; a Python test talks to it and to an origin in a second network namespace
# joined by a veth pair (plain HTTP and a real TLS handshake through openssl).
add_executable(proxy_driver ${CMAKE_CURRENT_SOURCE_DIR}/proxy_driver.cpp)
target_link_libraries(proxy_driver PRIVATE wm_proxy)

set(WM_PROXY_SANDBOX_COMMAND
  env PROXY_DRIVER=$<TARGET_FILE:proxy_driver>
  ${WM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/proxy_test.py -v)
wm_sandbox_test(proxy COMMAND ${WM_PROXY_SANDBOX_COMMAND} TIMEOUT 180)
