# The request dispatcher called directly, with a real DaemonContext.
wm_test(test_dispatch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_test.cpp LIBS wm_daemon)
