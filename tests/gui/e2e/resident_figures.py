"""What the tray application costs shown, hidden and shown again (not a test; run by hand, best on
a Release build):

- start to first status, the median of five starts (as figures.py measures it);
- shown and idle: resident memory (RSS and PSS) of wrenmoore-gui with its web view processes after
  a minute, and the processor time they used during it;
- closed to the tray: the same, measured over the minute that follows HIDDEN_SECS (300 unless the
  environment says otherwise, the page's release delay) and ten seconds more of being hidden;
- shown again from the tray menu: from the click to the page showing the daemon's status, then the
  same figures after a minute.

Processor time is that of the live processes (user and system time); the helpers that ended
meanwhile (the watcher's busctl probes, a web process that was let go) are reported on their own
line, from the program's children's times.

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
from figures import TICKS, first_status_seconds, memory_kib, processes
from guitest import Desktop, HookError, wait_until

HIDDEN_SECS = int(os.environ.get("HIDDEN_SECS", "300"))
IDLE_SECS = 60


def times(pid):
    """(own processor seconds, reaped children's processor seconds) of one process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = int(fields[11]) + int(fields[12])  # utime, stime
    children = int(fields[13]) + int(fields[14])  # cutime, cstime
    return own / TICKS, children / TICKS


def live_processes(gui):
    return [pid for pid in processes(gui) if os.path.exists(f"/proc/{pid}")]


def status_shown(gui):
    try:
        text = gui.page_text("status-content")
    except (OSError, HookError, ValueError):
        return False
    return text not in (None, "", "Loading\u2026")


def measure(gui, what):
    """Memory now and processor time over the next IDLE_SECS, of every process then alive."""
    pids = live_processes(gui)
    before = {pid: times(pid) for pid in pids}
    time.sleep(IDLE_SECS)
    pids = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
    spent = {pid: times(pid)[0] - before[pid][0] for pid in pids}
    reaped = times(gui.pid)[1] - before[gui.pid][1]
    used = sum(spent.values())
    rss, pss = memory_kib(pids)
    print(f"{what}: {len(pids)} processes, RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB, "
          f"processor {used:.2f} s in {IDLE_SECS} s ({100 * used / IDLE_SECS:.3f} % of a core); "
          f"ended helpers {reaped:.2f} s ({100 * reaped / IDLE_SECS:.3f} %)")
    for pid in pids:
        r, p = memory_kib([pid])
        with open(f"/proc/{pid}/comm") as f:
            print(f"  {f.read().strip():20} RSS {r / 1024:7.1f} MiB  PSS {p / 1024:7.1f} MiB"
                  f"  processor {spent[pid]:.2f} s")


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
        gui.wait_for_line("wrenmoore-gui: close requested: hiding to the tray")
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
