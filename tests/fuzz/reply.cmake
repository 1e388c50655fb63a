# The desktop application's reader of daemon replies, with the page's JSON and the renderings.
wm_fuzzer(fuzz_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_fuzz.cpp LIBS wm_gui_commands)
