"""What the tray application costs shown, hidden and shown again (not a test; run by hand, best on
a Release build configured with -DWM_GUI_TEST_HOOK=ON, since it reads the window through the
test hook):

- start to first status, the median of five starts (as figures.py measures it);
- shown and idle: resident memory (RSS and PSS) of wrenmoore-gui with its web view processes after
  a minute, and the processor time they used during it;
- closed to the tray: the same, measured over the minute that follows HIDDEN_SECS (300 unless the
  environment says otherwise, the page's release delay) and ten seconds more of being hidden;
- shown again from the tray menu: from the click to the page showing the daemon's status, then the
  same figures after a minute.

Processor time is that of the live processes (user and system time); the helpers that ended
meanwhile (the watcher's busctl probes) are reported on their own (figures.measure).

Inside the sandbox, with the real daemon:

    WRENMOORE_GUI=build/release/gui/shell/wrenmoore-gui \\
    SHELL_XWIN=build/release/tests/gui/shell_xwin WRENMOORED=build/release/daemon/wrenmoored \\
    tests/sandbox/sandbox --stub /usr/bin/resolvectl=tests/sandbox/stubs/record -- \\
      env PYTHONPATH=tests/gui/e2e:tests/sandbox /usr/bin/python3 tests/gui/e2e/resident_figures.py
"""

import os
import statistics
import time

import wmdaemon
from figures import first_status_seconds, measure, status_shown
from guitest import HIDING_LINE, Desktop, wait_until

HIDDEN_SECS = int(os.environ.get("HIDDEN_SECS", "300"))


def main():
    with wmdaemon.Daemon(), Desktop() as desk:
        runs = [first_status_seconds(desk) for _ in range(5)]
        firsts = [r[1] for r in runs]
        print("start to first status shown (s):", " ".join(f"{t:.3f}" for t in firsts),
              f"median {statistics.median(firsts):.3f}")

        gui = desk.start_gui()
        gui.wait_page()
        wait_until(lambda: status_shown(gui), 60, "the first status")
        measure(gui, "shown, idle")

        desk.close_window()
        gui.wait_for_line(HIDING_LINE)
        time.sleep(HIDDEN_SECS + 10)
        measure(gui, f"hidden, after {HIDDEN_SECS + 10} s")

        clicked = time.monotonic()
        gui.choose("Show Wrenmoore")
        wait_until(lambda: status_shown(gui), 60, "the status after showing", interval=0.01)
        print(f"shown again: click to status shown {time.monotonic() - clicked:.3f} s")
        measure(gui, "shown again, idle")
        gui.choose("Quit")
        gui.wait_exit()


if __name__ == "__main__":
    main()
