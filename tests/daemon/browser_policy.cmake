wm_test(test_browser_policy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/browser_policy_test.cpp LIBS wm_browser_policy)
