wm_test(test_browser_policy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/browser_policy_test.cpp LIBS wm_browser_policy)
# The list of browser paths the sandbox harness hides, checked against the table.
target_compile_definitions(test_browser_policy PRIVATE
  WM_SANDBOX_BROWSER_PATHS="${PROJECT_SOURCE_DIR}/tests/sandbox/browser-paths")
