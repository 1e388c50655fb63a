wm_fuzzer(fuzz_bridge_call SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_call_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/gui/shell/host_bridge.cpp)
