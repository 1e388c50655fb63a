wm_test(test_hosts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hosts_test.cpp LIBS wm_enforce_sys)
