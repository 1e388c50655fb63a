wm_fuzzer(fuzz_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_fuzz.cpp)
