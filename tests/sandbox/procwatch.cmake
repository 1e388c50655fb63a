# The process watcher killing real processes: a small driver runs its loop, and a Python test
# starts targets as nobody and feeds the driver active blocks.
add_executable(procwatch_driver ${CMAKE_CURRENT_SOURCE_DIR}/procwatch_driver.cpp)
target_link_libraries(procwatch_driver PRIVATE wm_procwatch)

set(WM_PROCWATCH_SANDBOX_COMMAND
  env PROCWATCH_DRIVER=$<TARGET_FILE:procwatch_driver>
  python3 ${CMAKE_CURRENT_SOURCE_DIR}/procwatch_test.py -v)
if(COMMAND wm_sandbox_test)
  wm_sandbox_test(procwatch_kills COMMAND ${WM_PROCWATCH_SANDBOX_COMMAND})
else()
  add_test(NAME procwatch_kills
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sandbox -- ${WM_PROCWATCH_SANDBOX_COMMAND})
  set_tests_properties(procwatch_kills PROPERTIES LABELS "sandbox" SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
