# The loopback block proxy on the real ports 80 and 443: a small driver binds it and sets the
# names on a break; a Python test talks to it and to an origin in a second network namespace
# joined by a veth pair (plain HTTP and a real TLS handshake through openssl).
add_executable(listener_driver ${CMAKE_CURRENT_SOURCE_DIR}/listener_driver.cpp)
target_link_libraries(listener_driver PRIVATE wm_listener)

set(WM_LISTENER_SANDBOX_COMMAND
  env LISTENER_DRIVER=$<TARGET_FILE:listener_driver>
  ${WM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/listener_test.py -v)
wm_sandbox_test(listener_proxy COMMAND ${WM_LISTENER_SANDBOX_COMMAND} TIMEOUT 180)
