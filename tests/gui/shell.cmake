# The desktop application's shell: the pure parts and the host layer's window-less parts.
wm_test(test_shell_probes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_probes_test.cpp LIBS wm_gui_shell)
wm_test(test_shell_watcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_watcher_test.cpp LIBS wm_gui_shell)
wm_test(test_shell_host SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_host_test.cpp LIBS wm_gui_shell)

# The real program under a virtual X server with a private session bus: the page loads from the
# asset server, its command calls reach the command layer and come back, the window hides to the
# stand-in tray host, a second start shows the first instance's window, and a close without a
# tray host ends the program.
pkg_check_modules(X11 IMPORTED_TARGET x11)
pkg_check_modules(GIO IMPORTED_TARGET gio-2.0)
if(X11_FOUND AND GIO_FOUND)
  add_executable(shell_bus_standins ${CMAKE_CURRENT_SOURCE_DIR}/e2e/bus_standins.cpp)
  target_link_libraries(shell_bus_standins PRIVATE PkgConfig::GIO)
  add_executable(shell_xwin ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xwin.cpp)
  target_link_libraries(shell_xwin PRIVATE PkgConfig::X11)
  add_executable(shell_notify_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/notify_probe.cpp)
  target_link_libraries(shell_notify_probe PRIVATE wm_gui_shell)
  add_test(NAME shell_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/shell_e2e.sh $<TARGET_FILE:wrenmoore-gui>
            $<TARGET_FILE:shell_bus_standins> $<TARGET_FILE:shell_xwin>
            $<TARGET_FILE:shell_notify_probe>)
  set_tests_properties(shell_e2e PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
