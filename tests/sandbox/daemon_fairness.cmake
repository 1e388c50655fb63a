# Fair shares at the daemon's socket: many uids (plain ones, and the subordinate range of one
# login in a user namespace) holding all they may, unread large replies, one member holding his
# share of the frame room, and the settings password guessed online.
wm_sandbox_test(daemon_fairness
  COMMAND ${WM_PYTHON3} -m unittest -v daemon_fairness_test
  SANDBOX_ARGS --group-member nobody --group-member daemon
               --stub /usr/bin/resolvectl=${WM_SANDBOX_STUBS}/record
  TIMEOUT 600)
