wm_test(test_nftables SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nftables_test.cpp LIBS wm_enforce_sys)
