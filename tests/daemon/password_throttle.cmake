wm_test(test_password_throttle SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_throttle_test.cpp
  LIBS wm_auth)
