# The enforcement sync through the real daemon. The drift tests wait for the 30-second check, so
# each runs as an entry of its own and they run side by side.
set(WM_ENFORCE_SANDBOX_ARGS --group-member nobody --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record)
wm_sandbox_test(daemon_enforce
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_enforce_test.Apply
  SANDBOX_ARGS ${WM_ENFORCE_SANDBOX_ARGS} TIMEOUT 300)
wm_sandbox_test(daemon_enforce_drift_table
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_enforce_test.Drift.test_a_deleted_table_is_reinstalled
  SANDBOX_ARGS ${WM_ENFORCE_SANDBOX_ARGS} TIMEOUT 180)
wm_sandbox_test(daemon_enforce_drift_region
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_enforce_test.Drift.test_a_region_stripped_by_hand_comes_back
  SANDBOX_ARGS ${WM_ENFORCE_SANDBOX_ARGS} TIMEOUT 180)
wm_sandbox_test(daemon_enforce_failing_chattr
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_enforce_test.FailingChattr
  SANDBOX_ARGS --stub /usr/bin/chattr=${WM_SANDBOX_STUBS}/fail TIMEOUT 120)
wm_sandbox_test(daemon_enforce_apps
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_enforce_test.Apps
  SANDBOX_ARGS ${WM_ENFORCE_SANDBOX_ARGS} TIMEOUT 120)
