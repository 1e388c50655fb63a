# The service under the real service manager: systemd as PID 1 of a throwaway container
# (systemd-nspawn, private network, a tree of its own), the installers run inside it. Not
# through the harness: the container is its own sandbox.
if(TARGET wrenmoore-gui AND TARGET appdir)
  add_test(NAME service_systemd
    COMMAND ${WM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/service_test.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(service_systemd PROPERTIES
    LABELS "service" SKIP_RETURN_CODE 77 TIMEOUT 600
    # install.sh finds the build up to date: never while the image's tree is laid out.
    FIXTURES_REQUIRED appdir
    ENVIRONMENT "WM_APPDIR_PAYLOAD=${CMAKE_BINARY_DIR}/AppDir/usr/lib/wrenmoore-gui/payload;WM_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
