# The desktop application end to end: the real wrenmoore-gui on a virtual display of its own with
# private buses and python3-dbus stand-ins for the desktop's services, inside the sandbox (a
# private /run for the daemon's socket, a private network for the other programs' pages). The
# window and tray tests and the watcher tests use stand-ins; gui_app runs the whole application
# against the real daemon. They need a build with the test hook (WM_GUI_TEST_HOOK).
if(TARGET wrenmoore-gui AND WM_GUI_TEST_HOOK)
  set(WM_GUI_E2E ${PROJECT_SOURCE_DIR}/tests/gui/e2e)
  set(WM_GUI_E2E_ENV env WRENMOORE_GUI=$<TARGET_FILE:wrenmoore-gui>
      SHELL_XWIN=$<TARGET_FILE:shell_xwin> PYTHONPATH=${WM_GUI_E2E}:${CMAKE_CURRENT_SOURCE_DIR})

  foreach(case Entry Window CloseWithoutTray WebViewEnvironment)
    wm_sandbox_test(gui_shell_${case}
      COMMAND ${WM_GUI_E2E_ENV} ${WM_PYTHON3} ${WM_GUI_E2E}/shell_e2e_test.py -v ${case}
      LABELS e2e TIMEOUT 600)
  endforeach()
  foreach(case NoCompositing LauncherMatch NotificationServer)
    wm_sandbox_test(gui_desktop_${case}
      COMMAND ${WM_GUI_E2E_ENV} ${WM_PYTHON3} ${WM_GUI_E2E}/desktop_e2e_test.py -v ${case}
      LABELS e2e TIMEOUT 600)
  endforeach()
  foreach(case StatusNotifications NeverAnswering TrayRescue TrayGiveUp)
    wm_sandbox_test(gui_watcher_${case}
      COMMAND ${WM_GUI_E2E_ENV} ${WM_PYTHON3} ${WM_GUI_E2E}/watcher_e2e_test.py -v ${case}
      LABELS e2e TIMEOUT 600)
  endforeach()
endif()

if(TARGET wrenmoore-gui AND WM_GUI_TEST_HOOK)
  wm_sandbox_test(gui_app
    COMMAND ${WM_GUI_E2E_ENV} ${WM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gui_app_test.py -v
            WholeApplication
    SANDBOX_ARGS --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record ${WM_SANDBOX_HIDE_BROWSERS}
    LABELS e2e TIMEOUT 600)
  # An empty file over the indicator library (the harness follows the soname's link).
  wm_sandbox_test(gui_app_without_indicator
    COMMAND ${WM_GUI_E2E_ENV} ${WM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gui_app_test.py -v
            WithoutIndicator
    SANDBOX_ARGS --file /usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1
    LABELS e2e TIMEOUT 300)
endif()
