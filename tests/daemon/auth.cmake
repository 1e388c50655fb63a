wm_test(test_auth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_test.cpp LIBS wm_auth)
