# The shell's command bodies: the installer with a stand-in pkexec, the release fetch against a
# local HTTPS server, the release-check schedule; and the packaging files.
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
wm_test(test_shell_installer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_installer_test.cpp LIBS wm_gui_services)
wm_test(test_shell_update SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_update_test.cpp
        LIBS wm_gui_shell PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
wm_test(test_shell_check SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_check_test.cpp LIBS wm_gui_shell)

add_test(NAME shell_packaging COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/shell_packaging_test.sh
         ${PROJECT_SOURCE_DIR})
set_tests_properties(shell_packaging PROPERTIES LABELS "unit")
