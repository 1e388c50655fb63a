# The desktop application end to end as its user sees it: the real window, run as an
# unprivileged user on a virtual display with private buses, against the real daemon, worked
# through the page (gui_e2e_test.py, one CTest test per class so they run side by side), with
# real key presses where the toolkit's own handling matters (gui_e2e_keys).
if(TARGET wrenmoore-gui AND WM_GUI_TEST_HOOK)
  pkg_check_modules(WM_XTST IMPORTED_TARGET x11 xtst)
  if(WM_XTST_FOUND)
    add_executable(gui_e2e_keys ${CMAKE_CURRENT_LIST_DIR}/gui_e2e_keys.cpp)
    target_link_libraries(gui_e2e_keys PRIVATE PkgConfig::WM_XTST)
    target_include_directories(gui_e2e_keys PRIVATE ${PROJECT_SOURCE_DIR}/tests/gui/e2e)

    foreach(case FirstRun BlocksAndBreaks Password Relogin SquattedLoopback HiddenWindow RealNotifications)
      wm_sandbox_test(gui_e2e_${case}
        COMMAND env WRENMOORE_GUI=$<TARGET_FILE:wrenmoore-gui>
                SHELL_XWIN=$<TARGET_FILE:shell_xwin> GUI_E2E_KEYS=$<TARGET_FILE:gui_e2e_keys>
                PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/gui/e2e:${CMAKE_CURRENT_SOURCE_DIR}
                ${WM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gui_e2e_test.py -v ${case}
        SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
                     ${WM_SANDBOX_HIDE_BROWSERS}
        LABELS e2e TIMEOUT 600)
    endforeach()
  endif()
endif()
