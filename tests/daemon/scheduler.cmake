# The loop's tests build a real DaemonContext, whose proxy slot needs the listener's code.
wm_test(test_scheduler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_test.cpp
  LIBS wm_scheduler wm_listener)
