# The release check's preference file, read from disk as the application reads it at start.
wm_fuzzer(fuzz_prefs SOURCES ${CMAKE_CURRENT_LIST_DIR}/prefs_fuzz.cpp LIBS wm_gui_commands)
