# The desktop application's shell: the pure parts and the host layer's window-less parts. The
# end-to-end tests of the real window run inside the sandbox (tests/gui/e2e/gui_app.cmake).
wm_test(test_shell_probes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_probes_test.cpp LIBS wm_gui_shell)
wm_test(test_shell_watcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_watcher_test.cpp LIBS wm_gui_shell)
wm_test(test_shell_display_env SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_display_env_test.cpp
        LIBS wm_gui_shell)
find_package(OpenSSL REQUIRED)  # the host test checks the asset names' hashes
wm_test(test_shell_host SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_host_test.cpp
        LIBS wm_gui_shell OpenSSL::Crypto)

# A small X client of the end-to-end tests: window geometry, size hints and the close request.
pkg_check_modules(X11 IMPORTED_TARGET x11)
if(X11_FOUND)
  add_executable(shell_xwin ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xwin.cpp)
  target_link_libraries(shell_xwin PRIVATE PkgConfig::X11)
endif()

# The test hook is in test builds only (WM_GUI_TEST_HOOK), never in the release build.
add_test(NAME shell_release_has_no_test_hook
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/release_hook_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:wrenmoore-gui> $<BOOL:${WM_GUI_TEST_HOOK}>)
set_tests_properties(shell_release_has_no_test_hook PROPERTIES LABELS "unit" TIMEOUT 120)

# The page build's module names and its refusals (gui/tools/embed_gen.cpp).
add_test(NAME shell_embed_gen
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/embed_gen_test.sh $<TARGET_FILE:wm_embed_gen>)
set_tests_properties(shell_embed_gen PROPERTIES LABELS "unit" TIMEOUT 60)
