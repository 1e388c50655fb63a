wm_test(test_process SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cpp LIBS wm_daemon_base)
