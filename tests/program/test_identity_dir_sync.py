"""The identity directory's writer flushes the directory after every rename and
removal, before it reports success: seen in the order of system calls."""
import os
import re
import subprocess
import tempfile
import unittest


class IdentityDirSync(unittest.TestCase):
    def test_every_rename_and_removal_is_followed_by_a_directory_fsync(self):
        binary = os.environ["PARCELBAY_TESTS_BIN"]
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            # LeakSanitizer cannot run under ptrace.
            env = dict(os.environ, TEST_TMPDIR=tmp + "/", ASAN_OPTIONS="detect_leaks=0")
            subprocess.run(
                ["strace", "-f", "-y", "-o", trace, "-e", "trace=fsync,rename,renameat,renameat2,unlink,unlinkat",
                 binary, "--gtest_filter=StoreTest.BindingRoundTripInTheExactFormat:StoreTest.PendingOwnerWritesAndClears"],
                check=True, env=env, stdout=subprocess.DEVNULL)
            calls = [line for line in open(trace) if "/identity" in line and "= 0" in line]
            changes = [i for i, c in enumerate(calls)
                       if re.search(r"\b(rename\w*|unlink\w*)\(", c) and "/identity/" in c
                       and (("binding.json" in c) or ("pending-owner" in c))]
            self.assertGreaterEqual(len(changes), 4, "".join(calls))
            for i in changes:
                following = calls[i + 1] if i + 1 < len(calls) else ""
                self.assertRegex(following, r"fsync\(\d+</[^>]*/identity>\)",
                                 "no directory flush after: " + calls[i])


if __name__ == "__main__":
    unittest.main()
