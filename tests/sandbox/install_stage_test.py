"""The program's installer as one user runs it while another keeps swapping staging directories:
the user's TMPDIR is a directory anyone may write, without the sticky bit; a second uid renames
every `wrenmoore-stage-*` it sees there and puts its own in its place, with an installer of its
own. The user installs ten times through wm-gui-command and the stand-in pkexec (which runs the
verification script as its caller): the image's own installer runs each time (here it refuses,
as it is not root), the other uid's never, and nothing of the user's is left in the shared
directory."""

import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest

import install_common as ic

GUI_COMMAND = os.environ.get("WM_GUI_COMMAND", "")
PAYLOAD_DIR = os.path.join(os.environ.get("WM_BUILD_DIR", ""), "AppDir/usr/lib/wrenmoore-gui/payload")
VICTIM = "nobody"
ATTACKER_UID = 4242

# Renames each staging directory it sees and plants its own, until killed.
ATTACKER = r"""
import os, sys
shared, marks = sys.argv[1], sys.argv[2]
round = 0
while True:
    round += 1
    try:
        names = os.listdir(shared)
    except OSError:
        continue
    for name in names:
        if not name.startswith("wrenmoore-stage-"):
            continue
        path = os.path.join(shared, name)
        try:
            os.rename(path, os.path.join(marks, f"{name}-moved-{round}"))
            os.mkdir(path)
            with open(os.path.join(path, "appimage-install.sh"), "w") as f:
                f.write(f"touch '{marks}/ran'\n")
        except OSError:
            pass
"""


class StageSwap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ic.assert_in_sandbox()

    def test_a_swapped_stage_never_runs(self):
        base = os.path.join(ic.SCRATCH, "stage-swap")
        shared, marks, app, bin_dir = (os.path.join(base, d) for d in ("open", "marks", "app", "bin"))
        for d in (shared, marks, bin_dir):
            os.makedirs(d)
        os.chmod(base, 0o755)
        os.chmod(shared, 0o777)
        os.chmod(marks, 0o777)
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        # The image's resource directory where the user can read it.
        shutil.copytree(PAYLOAD_DIR, os.path.join(app, "usr/lib/wrenmoore-gui/payload"))
        subprocess.run(["chmod", "-R", "a+rX", app], check=True)
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_pkexec"),
                    os.path.join(bin_dir, "pkexec"))
        os.chmod(bin_dir, 0o755)

        attacker = subprocess.Popen([sys.executable, "-c", ATTACKER, shared, marks],
                                    user=ATTACKER_UID, group=ATTACKER_UID, extra_groups=[])
        self.addCleanup(attacker.wait)
        self.addCleanup(attacker.kill)
        time.sleep(0.2)

        victim = pwd.getpwnam(VICTIM)
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "APPDIR": app, "TMPDIR": shared,
               "HOME": base, "USER": VICTIM, "WM_SANDBOX_DIR": marks}
        replies = []
        for _ in range(10):
            run = subprocess.run([GUI_COMMAND, "install_service"], env=env, capture_output=True,
                                 text=True, timeout=60,
                                 user=victim.pw_uid, group=victim.pw_gid, extra_groups=[])
            replies.append(run.stdout)
        attacker.kill()

        # The image's installer ran, from root's own copies, and refused (it is not root here).
        for reply in replies:
            self.assertIn("appimage-install.sh: must run as root", reply)
        self.assertFalse(os.path.exists(os.path.join(marks, "ran")))
        self.assertEqual(sorted(n for n in os.listdir(marks) if "moved" in n), [])
        self.assertEqual(os.listdir(shared), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
