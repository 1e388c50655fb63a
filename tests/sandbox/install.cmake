# The service installers and the application image's tree, run for real in the sandbox: /usr
# takes writes there (an overlay), systemctl is a stand-in that runs what the unit names, pkexec
# a stand-in that runs its arguments, and the host's browsers are hidden from the daemon.
set(WM_INSTALL_SANDBOX_ARGS
  --no-group --writable /usr --stub /usr/bin/systemctl=${CMAKE_CURRENT_SOURCE_DIR}/install_systemctl
  ${WM_SANDBOX_HIDE_BROWSERS})

wm_sandbox_test(install_scripts
  COMMAND ${WM_PYTHON3} -m unittest -v install_test
  SANDBOX_ARGS ${WM_INSTALL_SANDBOX_ARGS}
  TIMEOUT 300)

if(TARGET wm_gui_services AND TARGET appdir)
  add_executable(install_driver ${CMAKE_CURRENT_SOURCE_DIR}/install_driver.cpp)
  target_link_libraries(install_driver PRIVATE wm_gui_services)

  # CTest does not build; the tree is laid out first, outside the sandbox.
  add_test(NAME install_appdir_layout
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target appdir)
  set_tests_properties(install_appdir_layout PROPERTIES
    FIXTURES_SETUP appdir LABELS "sandbox" TIMEOUT 300)
  wm_sandbox_test(install_appdir
    COMMAND env INSTALL_DRIVER=$<TARGET_FILE:install_driver>
            ${WM_PYTHON3} -m unittest -v install_appdir_test
    SANDBOX_ARGS ${WM_INSTALL_SANDBOX_ARGS}
    TIMEOUT 300)
  # install.sh builds in the same tree: never while the tree is laid out.
  set_tests_properties(install_appdir install_scripts PROPERTIES FIXTURES_REQUIRED appdir)
endif()
