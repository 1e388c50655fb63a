wm_test(test_atomic_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/atomic_file_test.cpp LIBS wm_daemon_base)
