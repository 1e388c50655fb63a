# `wrenmoored cleanup` on a machine left as a stopped daemon leaves it: cleanup_setup puts the
# enforcement in place with the real modules, then the test runs the real binary's subcommand
# with a stand-in service manager and faked browser installs.
add_executable(cleanup_setup ${CMAKE_CURRENT_SOURCE_DIR}/cleanup_setup.cpp)
target_link_libraries(cleanup_setup PRIVATE wm_daemon)

wm_sandbox_test(cleanup
  COMMAND env CLEANUP_SETUP=$<TARGET_FILE:cleanup_setup>
          ${WM_PYTHON3} -m unittest -v cleanup_test
  SANDBOX_ARGS
    --stub /usr/bin/systemctl=${WM_SANDBOX_STUBS}/record
    --exec-file /snap/bin/firefox
    --exec-file /opt/google/chrome/chrome
  TIMEOUT 600)
