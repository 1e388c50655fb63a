# The application image's runtime, run for real in the sandbox: FUSE as root and as nobody,
# extraction, and nothing left behind. The image is packed by the fixture appdir (install.cmake).
if(TARGET wrenmoore-runtime AND TARGET appimage)
  wm_sandbox_test(image_runtime
    COMMAND env WM_RUNTIME=$<TARGET_FILE:wrenmoore-runtime>
            ${WM_PYTHON3} -m unittest -v image_runtime_test
    TIMEOUT 600)
  set_tests_properties(image_runtime PROPERTIES FIXTURES_REQUIRED appdir)
endif()
