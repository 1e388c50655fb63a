# The desktop application's command layer: the readers of the daemon's replies, the renderings
# and the page's JSON, the version verdict, the release-check store and view, the daemon client
# against a stand-in daemon on a scratch socket, the dispatcher and the local commands.
wm_test(test_gui_reply_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reply_decode_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/render_json_test.cpp LIBS wm_gui_commands)
wm_test(test_gui_app_env SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_env_test.cpp LIBS wm_gui_commands)
wm_test(test_gui_update_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_store_test.cpp
        LIBS wm_gui_commands)
wm_test(test_gui_client SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_test.cpp LIBS wm_gui_commands)
wm_test(test_gui_commands SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commands_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/open_url_test.cpp LIBS wm_gui_commands)
# Counts its own allocations: the decoding of the largest replies stays near their size.
wm_test(test_gui_reply_memory SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reply_memory_test.cpp
        LIBS wm_gui_commands)
