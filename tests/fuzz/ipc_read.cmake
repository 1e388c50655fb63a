# The daemon's asynchronous frame reader on a real socket pair, split reads included.
wm_fuzzer(fuzz_ipc_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_read_fuzz.cpp LIBS wm_ipc)
