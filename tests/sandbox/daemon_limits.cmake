# The daemon's socket attacked by another member of the group (nobody) while a fresh member
# (daemon) asks for its status. The frame time limit is waited out for real.
wm_sandbox_test(daemon_limits
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_limits_test
  SANDBOX_ARGS --group-member nobody --group-member daemon
               --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
  TIMEOUT 300)
