"""A receive broken on purpose at many points of its system calls (an error
injected, or the process killed there), then the service restarted: every
file sent is committed whole under a fresh name or still waits in the
daemon's inbox, nothing partial is listed, no user file changes, and no
partial file stays in the staging directory."""

import hashlib
import json
import os
import signal
import subprocess
import time
import unittest

from harness import KEY, Parcelbay, Tailsim, bind_owner, taildrop_user
SIZE = (5 << 19) + 123  # a little over 2.5 MiB: a direct write of the aligned part, a cached one of the rest
KEEP = b"the owner's own file, never to be changed\n"

SYSCALLS = ["openat", "write", "fcntl", "fsync", "close", "chmod,fchmodat", "link,linkat", "unlink,unlinkat"]
ACTIONS = ["error=EIO", "error=ENOSPC", "signal=SIGKILL"]


def points():
    only = os.environ.get("SWEEP_ONLY")
    if only and only.startswith("first:"):
        yield from list(all_points())[:int(only[6:])]
        return
    if only:
        calls, action, when = only.split(":")
        yield calls, action, int(when)
        return
    yield from all_points()


def all_points():
    for calls in SYSCALLS:
        actions = ACTIONS + (["error=EEXIST"] if calls.startswith("link") else [])
        for action in actions:
            for when in (1, 2, 3):
                yield calls, action, when


def wait_for(cond, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


class ReceiveCrashSweep(unittest.TestCase):
    def setUp(self):
        self.ts = Tailsim().start()
        r = self.ts.cli("up", "--reset", "--auth-key=file:/dev/stdin", "--timeout=30s", "--hostname=gw",
                        stdin=KEY)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.ts.admin("peer-add", "phone")
        # LeakSanitizer cannot run under ptrace.
        self.pb = Parcelbay(env={"ALLOW_LOCAL_ADMIN": "true", "ASAN_OPTIONS": "detect_leaks=0"},
                            socket_path=self.ts.socket).start()
        status, body = bind_owner(self.pb, "alice")
        self.assertEqual(status, 200, body)
        self.docs = os.path.join(self.pb.env["TAILDROP_DOCUMENTS_ROOT"], "alice", "Taildrop")
        self.fallback = os.path.join(self.pb.env["TAILDROP_APP_DATA_ROOT"],
                                     hashlib.sha256(b"alice").hexdigest(), "inbox")
        with open(os.path.join(self.docs, "keep.txt"), "wb") as f:
            f.write(KEEP)
        self.src = os.path.join(self.pb.root, "sources")
        os.makedirs(self.src)

    def tearDown(self):
        self.pb.close()
        self.ts.close()

    def waiting(self):
        status, _, body = self.ts.localapi("GET", "files/")
        return [f["Name"] for f in (json.loads(body) or [])]

    def test_sweep(self):
        sent = []
        covered = 0
        for i, (calls, action, when) in enumerate(points()):
            with self.subTest(calls=calls, action=action, when=when):
                content = (b"%06d" % i) * (SIZE // 6)
                path = os.path.join(self.src, "f%d" % i)
                with open(path, "wb") as f:
                    f.write(content)
                sent.append(content)
                names = calls.split(",")
                strace = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(self.pb.proc.pid),
                     "-e", "trace=" + calls, "-e", "inject=%s:%s:when=%d" % (calls, action, when)],
                    stderr=subprocess.DEVNULL)
                time.sleep(0.4)  # attached to every thread
                self.ts.admin("send-file", "phone", "keep.txt", path)
                # Done when the file is stored or the process died; an injected
                # failure leaves the file waiting, and that ends the wait by time.
                wait_for(lambda: self.pb.proc.poll() is not None or
                         (i in self.stored(sent) and not self.waiting()), 3)
                strace.send_signal(signal.SIGINT)
                strace.wait(10)
                # Whatever happened, the machine "crashes" now and the service starts again.
                self.pb.stop(signal.SIGKILL)
                self.pb.start()
                self.assertTrue(wait_for(lambda: i in self.stored(sent) and not self.waiting(), 30),
                                "file %d neither stored nor drained from the daemon: waiting %s, log:\n%s"
                                % (i, self.waiting(), self.pb.stderr()[-3000:]))
                covered += 1
                self.check(sent)
        self.assertEqual(covered, len(list(points())))
        print("\nreceive crash sweep: %d injection points" % covered)

    def received(self):
        """(path, name) of every visible file in the documents folder and, where an
        injected failure made the documents folder look unusable, the fallback inbox."""
        out = []
        for d in (self.docs, self.fallback):
            if os.path.isdir(d):
                out += [(os.path.join(d, n), n) for n in os.listdir(d) if not n.startswith(".")]
        return out

    def stored(self, sent):
        """The indexes of the sent files found whole in the owner's storage."""
        found = set()
        for path, name in self.received():
            if path == os.path.join(self.docs, "keep.txt"):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue  # a commit that failed after its link takes the link back
            if data in sent:
                found.add(sent.index(data))
        return found

    def check(self, sent):
        with open(os.path.join(self.docs, "keep.txt"), "rb") as f:
            self.assertEqual(f.read(), KEEP)
        for path, name in self.received():
            if path == os.path.join(self.docs, "keep.txt"):
                continue
            # The daemon numbers a name still waiting in its inbox, and the commit
            # numbers a name taken in the folder: "keep (1) (1).txt" is fine.
            self.assertRegex(name, r"^keep( \(\d+\))*\.txt$")
            with open(path, "rb") as f:
                self.assertTrue(f.read() in sent, "partial or foreign content in " + path)
        self.assertEqual(self.stored(sent), set(range(len(sent))), "a sent file was lost")
        # The listing shows only whole files, and staging holds no partial file.
        status, _, body = self.pb.request("GET", "/files", headers=taildrop_user("alice"))
        listed = sorted(f["name"] for f in json.loads(body)["files"])
        self.assertEqual(listed, sorted(n for _, n in self.received()))
        for d in (self.docs, self.fallback):
            staging = os.path.join(d, ".incoming")
            if os.path.isdir(staging):
                self.assertTrue(wait_for(lambda: not [n for n in os.listdir(staging) if n.endswith(".part")], 5),
                                os.listdir(staging))


if __name__ == "__main__":
    unittest.main()
