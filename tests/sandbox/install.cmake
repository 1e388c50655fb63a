# The service installers and the application image's tree, run for real in the sandbox: /usr
# takes writes there (an overlay), systemctl is a stand-in that runs what the unit names, pkexec
# a stand-in that runs its arguments, and the host's browsers are hidden from the daemon.
set(WM_INSTALL_SANDBOX_ARGS
  --no-group --writable /usr --stub /usr/bin/systemctl=${CMAKE_CURRENT_SOURCE_DIR}/install_systemctl
  ${WM_SANDBOX_HIDE_BROWSERS})

wm_sandbox_test(install_scripts
  COMMAND ${WM_PYTHON3} -m unittest -v install_test
  SANDBOX_ARGS ${WM_INSTALL_SANDBOX_ARGS}
  TIMEOUT 900)

if(TARGET wrenmoore-gui AND TARGET appdir AND WM_GUI_TEST_HOOK)
  # CTest does not build; the tree is laid out and packed into the image first, outside the
  # sandbox.
  add_test(NAME install_appdir_layout
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target appimage_for_tests_with_test_hook)
  set_tests_properties(install_appdir_layout PROPERTIES
    FIXTURES_SETUP appdir LABELS "sandbox" TIMEOUT 900)
  # The program from the tree, on a virtual display of its own, worked through its test hook.
  wm_sandbox_test(install_appdir
    COMMAND env WRENMOORE_GUI=$<TARGET_FILE:wrenmoore-gui> SHELL_XWIN=$<TARGET_FILE:shell_xwin>
            PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/gui/e2e:${CMAKE_CURRENT_SOURCE_DIR}
            ${WM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/install_appdir_test.py
    SANDBOX_ARGS ${WM_INSTALL_SANDBOX_ARGS}
    LABELS e2e TIMEOUT 900)
  # The program's staging while another uid swaps staging directories in a shared TMPDIR.
  wm_sandbox_test(install_stage_swap
    COMMAND env WM_GUI_COMMAND=$<TARGET_FILE:wm-gui-command>
            ${WM_PYTHON3} -m unittest -v install_stage_test
    SANDBOX_ARGS ${WM_INSTALL_SANDBOX_ARGS}
    TIMEOUT 300)
  # install.sh builds in the same tree: never while the tree is laid out.
  set_tests_properties(install_appdir install_scripts install_stage_swap PROPERTIES
    FIXTURES_REQUIRED appdir)
endif()
