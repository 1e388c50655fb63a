# The loop's tests build a real DaemonContext (wm_scheduler links the shared context).
wm_test(test_scheduler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_test.cpp LIBS wm_scheduler)
