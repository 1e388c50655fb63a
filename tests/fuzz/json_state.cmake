wm_fuzzer(fuzz_json_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_state_fuzz.cpp)
