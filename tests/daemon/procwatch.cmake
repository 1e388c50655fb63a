wm_test(test_procwatch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/procwatch_test.cpp LIBS wm_procwatch)
