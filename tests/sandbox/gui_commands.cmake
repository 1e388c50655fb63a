# The desktop application's command layer against the real daemon: wm-gui-command runs page
# commands through the dispatcher, the client and the readers; a Python test checks the answers.
# /usr is overlaid (the two daemon paths) so that the test can arrange them inside.
if(TARGET wm-gui-command)
  wm_sandbox_test(gui_commands
    COMMAND env WM_GUI_COMMAND=$<TARGET_FILE:wm-gui-command>
            ${WM_PYTHON3} -m unittest -v gui_commands_test
    SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
                 --exec-file /usr/bin/wrenmoored --exec-file /usr/local/bin/wrenmoored
    TIMEOUT 600)
endif()
