"""The scripts that start the gateway on a real tailnet, as a user without root
meets them: the tailnet's network namespace needs root, and each script says so
at once (before the first build, for scripts/run) instead of timing out or
building for minutes first."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBODY = 65534


def unprivileged(argv):
    """argv run as a user without root: nobody when the tests run as root."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv


class WithoutRoot(unittest.TestCase):
    def setUp(self):
        if os.geteuid() == 0 and not shutil.which("setpriv"):
            self.skipTest("setpriv is missing, so no command runs without root here")
        probe = subprocess.run(unprivileged(["sh", "-c", 'test -r "$0/scripts/run" && unshare --net true', REPO]),
                               capture_output=True, text=True)
        if probe.returncode == 0:
            self.skipTest("this user may make a network namespace")
        if "unshare" not in probe.stderr:
            self.skipTest("the repository cannot be read without root: " + probe.stderr.strip())
        self.dir = tempfile.mkdtemp(prefix="tn-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        if os.geteuid() == 0:
            os.chown(self.dir, NOBODY, NOBODY)

    def test_refused_at_once_naming_root(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAILNET", "GATEWAY_"))}
        cases = [
            # (what, argv, words the refusal holds)
            ("tailnet up", ["bash", "scripts/tailnet", "up", os.path.join(self.dir, "tn")],
             ["tailnet:", "needs root", "Operation not permitted"]),
            ("run", ["env", "GATEWAY_RUN_DIR=" + os.path.join(self.dir, "run"), "bash", "scripts/run"],
             ["run:", "needs root", "TAILNET=sim", "Operation not permitted"]),
        ]
        for what, argv, words in cases:
            with self.subTest(what):
                start = time.monotonic()
                r = subprocess.run(unprivileged(argv), cwd=REPO, env=env, capture_output=True, text=True,
                                   timeout=120)
                took = time.monotonic() - start
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr, r.stdout + r.stderr)
                # Nothing was built or started first.
                self.assertNotIn("building", r.stdout + r.stderr)
                self.assertLess(took, 5, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
