"""Figures of the desktop application (not a test; run by hand, best on a Release build configured
with -DWM_GUI_TEST_HOOK=ON, since it reads the window through the test hook):

- start to first status: from starting wrenmoore-gui to the page's status content showing the
  daemon's first status instead of "Loading…", the median of five starts;
- the idle application after one minute: resident memory (RSS and PSS) of wrenmoore-gui with its
  web view processes, and the processor time they used during that minute.

Inside the sandbox, with the real daemon:

    WRENMOORE_GUI=build/release/gui/shell/wrenmoore-gui \\
    SHELL_XWIN=build/release/tests/gui/shell_xwin WRENMOORED=build/release/daemon/wrenmoored \\
    tests/sandbox/sandbox --stub /usr/bin/resolvectl=tests/sandbox/stubs/record -- \\
      env PYTHONPATH=tests/gui/e2e:tests/sandbox /usr/bin/python3 tests/gui/e2e/figures.py

WRENMOORE_GUI may name the application image file (build/release/Wrenmoore-*.AppImage, run as
root here, so mounted through FUSE as root) or its tree's AppRun (build/release/AppDir/AppRun)
to compare the two starts; --starts-only leaves out the idle minute.
"""

import os
import statistics
import sys
import time

import wmdaemon
from guitest import Desktop, HookError, program_of, wait_until

TICKS = os.sysconf("SC_CLK_TCK")


def status_shown(gui):
    """The page's status content shows a status (or its failure), not "Loading…"."""
    try:
        text = gui.page_text("status-content")
    except (OSError, HookError, ValueError):
        return False
    return text not in (None, "", "Loading\u2026")


def first_status_seconds(desk):
    """Seconds from the start to: the window's page loaded, the first status shown."""
    start = time.monotonic()
    gui = desk.start_gui()
    gui.wait_page()
    loaded = time.monotonic() - start
    if gui.proc.args[0].endswith(".AppImage"):
        program_of(gui)

    wait_until(lambda: status_shown(gui), 60, "the first status", interval=0.01)
    took = time.monotonic() - start
    gui.choose("Quit")
    gui.wait_exit()
    return loaded, took


def processes(gui):
    return [gui.pid] + list(gui.webkit_children())


def times(pid):
    """(own processor seconds, reaped children's processor seconds) of one process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = int(fields[11]) + int(fields[12])  # utime, stime
    children = int(fields[13]) + int(fields[14])  # cutime, cstime
    return own / TICKS, children / TICKS


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
    return rss, pss


def measure(gui, what, seconds=60):
    """Memory now and processor time over the next `seconds`, of the program and its web view
    processes then alive; the helpers that ended meanwhile (the watcher's busctl probes, a web
    process let go) count on their own, from the program's children's times."""
    pids = processes(gui)
    before = {pid: times(pid) for pid in pids}
    time.sleep(seconds)
    pids = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
    spent = {pid: times(pid)[0] - before[pid][0] for pid in pids}
    reaped = times(gui.pid)[1] - before[gui.pid][1]
    used = sum(spent.values())
    rss, pss = memory_kib(pids)
    print(f"{what}: {len(pids)} processes, RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB, "
          f"processor {used:.2f} s in {seconds} s ({100 * used / seconds:.3f} % of a core); "
          f"ended helpers {reaped:.2f} s ({100 * reaped / seconds:.3f} %)")
    for pid in pids:
        r, p = memory_kib([pid])
        with open(f"/proc/{pid}/comm") as f:
            print(f"  {f.read().strip():20} RSS {r / 1024:7.1f} MiB  PSS {p / 1024:7.1f} MiB"
                  f"  processor {spent[pid]:.2f} s")


def main():
    with wmdaemon.Daemon(), Desktop() as desk:
        runs = [first_status_seconds(desk) for _ in range(5)]
        for what, times in (("page loaded", [r[0] for r in runs]),
                            ("first status shown", [r[1] for r in runs])):
            print(f"start to {what} (s):", " ".join(f"{t:.3f}" for t in times),
                  f"median {statistics.median(times):.3f}")
        if "--starts-only" in sys.argv[1:]:
            return

        gui = desk.start_gui()
        gui.wait_page()
        measure(gui, "after one minute idle")


if __name__ == "__main__":
    main()
