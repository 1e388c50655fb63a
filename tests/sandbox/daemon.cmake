# The real daemon: command line, start-up, state store, socket, request handling, scheduler.
# The time-outs are a last resort for a hung run: on a loaded machine these take minutes.
wm_sandbox_test(daemon_core
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_core_test
  SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
  TIMEOUT 600)
wm_sandbox_test(daemon_core_no_group
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_core_test.RootOnlySocket
  SANDBOX_ARGS --no-group --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
  TIMEOUT 120)
wm_sandbox_test(daemon_requests
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_requests_test
  SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
  TIMEOUT 600)
