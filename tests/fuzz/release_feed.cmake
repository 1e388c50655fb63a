# The release feed's reader, with the check that records its result and the page's view of it.
wm_fuzzer(fuzz_release_feed
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_feed_fuzz.cpp LIBS wm_gui_services)
