# The desktop application's command layer against the real daemon: a small driver runs page
# commands through the dispatcher, the client and the readers; a Python test checks the answers.
if(TARGET wm_gui_commands)
  add_executable(gui_commands_driver ${CMAKE_CURRENT_SOURCE_DIR}/gui_commands_driver.cpp)
  target_link_libraries(gui_commands_driver PRIVATE wm_gui_commands)

  wm_sandbox_test(gui_commands
    COMMAND env GUI_COMMANDS_DRIVER=$<TARGET_FILE:gui_commands_driver>
            ${WM_PYTHON3} -m unittest -v gui_commands_test
    SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
    TIMEOUT 180)
endif()
