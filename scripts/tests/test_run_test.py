#!/usr/bin/env python3
"""scripts/test-run: a test's scratch folder (TMPDIR) is a tmpfs of its own
wherever the tree lies, so a peer's SQLite file pays no disk sync, and a tree
under /tmp stays in sight of the test it runs."""
import os
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, "scripts", "test-run")
# What the test sees: the file system of its scratch folder and a file of the
# tree; it leaves a file behind in the scratch folder.
PROBE = 'scratch=${TMPDIR:-/tmp}; stat -f -c %T "$scratch"; cat "$1"; echo "$scratch"; : > "$scratch/$2"'


class TestRun(unittest.TestCase):
    def test_scratch_is_a_tmpfs_of_its_own_wherever_the_tree_lies(self):
        # /var/tmp: on the disk and outside /tmp (the private /dev/shm would
        # hide a tree there).
        for parent in ("/var/tmp", "/tmp"):
            with self.subTest(tree_under=parent):
                tree = tempfile.mkdtemp(prefix="test-run-tree.", dir=parent)
                self.addCleanup(shutil.rmtree, tree)
                with open(os.path.join(tree, "marker"), "w") as f:
                    f.write("the tree\n")
                left = "left-behind.%d" % os.getpid()
                r = subprocess.run([SCRIPT, "sh", "-c", PROBE, "probe", os.path.join(tree, "marker"), left],
                                   cwd=tree, capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, HEADEND_SOURCE_DIR=tree, HEADEND_BINARY_DIR=tree))
                self.assertEqual(0, r.returncode, r.stderr)
                fs, seen, scratch = r.stdout.splitlines()
                self.assertEqual("tmpfs", fs)
                self.assertEqual("the tree", seen)
                self.assertFalse(os.path.exists(os.path.join(scratch, left)), scratch)


if __name__ == "__main__":
    unittest.main()
