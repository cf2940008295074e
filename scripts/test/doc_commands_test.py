#!/usr/bin/env python3
"""Tests of doc_commands.py: which blocks are commands, what a marker
does, how command lines are counted, and a run in a scratch checkout."""

import io
import os
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_commands as dc  # noqa: E402

DOC = """\
# A document

```sh
make module            # a comment after a command
# a comment line
make modules_install \\
	INSTALL_MOD_PATH=/path/to/rootfs
```

```dts
/ { sensorevent { compatible = "tavek,sensorevent"; }; };
```

<!-- commands: device -->
```sh
modprobe sensorevent
```

<!-- commands: suite -->
```sh
make test
```

```sh
make module KDIR=/path/to/gki/out ARCH=arm64 LLVM=-19
```

<!-- commands: full -->
```bash
make bench BENCH_QUICK=1
```

<!-- commands: long -->
```sh
make guest-test KERNEL=gki
```

````sh
echo "a fence of four holds ```"
````
"""


class Blocks(unittest.TestCase):
    def test_only_command_fences_are_blocks_with_their_markers(self):
        blocks = dc.blocks_of("doc.md", DOC)
        self.assertEqual(
            [(b.line, b.marker, b.tier()) for b in blocks],
            [(3, "", "quick"), (15, "device", "quick"), (20, "suite", "quick"), (24, "", "full"), (29, "full", "full"),
             (34, "long", "full"), (38, "", "quick")],
        )

    def test_command_lines_join_continuations_and_drop_comments(self):
        first = dc.blocks_of("doc.md", DOC)[0]
        self.assertEqual(first.command_lines(), ["make module            # a comment after a command", "make modules_install  	INSTALL_MOD_PATH=/path/to/rootfs"])

    def test_markers_that_cannot_be_obeyed_are_errors(self):
        cases = [
            ("unknown word", "<!-- commands: someday -->\n```sh\ntrue\n```\n", "unknown commands marker"),
            ("not before a fence", "<!-- commands: device -->\n\n```sh\ntrue\n```\n", "right before a fence"),
            ("before a block that is no commands", "<!-- commands: device -->\n```json\n{}\n```\n", "not commands"),
            ("a block never closed", "```sh\ntrue\n", "never closed"),
        ]
        for name, text, word in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(dc.DocError, word):
                    dc.blocks_of("doc.md", text)

    def test_plan_leaves_out_by_marker_and_by_tier(self):
        blocks = dc.blocks_of("doc.md", DOC)
        quick = [why for _, why in dc.plan(blocks, "quick")]
        self.assertEqual(
            quick,
            ["", "needs a device", dc.WHY_SUITE, dc.WHY_FULL, dc.WHY_FULL, dc.WHY_LONG, ""],
        )
        full = [why for _, why in dc.plan(blocks, "full")]
        self.assertEqual(full, [dc.WHY_QUICK, "needs a device", dc.WHY_SUITE, "", "", dc.WHY_LONG, dc.WHY_QUICK])

    def test_an_unmarked_block_that_runs_the_suite_is_refused(self):
        for line in ("make test", "TEST_JOBS=4 make test", "make test-all", "make TEST_PARTS=host test"):
            with self.subTest(line):
                with self.assertRaisesRegex(dc.DocError, "runs the test suite"):
                    dc.plan(dc.blocks_of("doc.md", f"```sh\n{line}\n```\n"), "quick")
        for line in ("make host-test", "make guest-test KERNEL=gki", "make build-forms-test"):
            with self.subTest(line):
                self.assertEqual(dc.plan(dc.blocks_of("doc.md", f"```sh\n{line}\n```\n"), "quick")[0][1], "")

    def test_a_suite_block_holds_only_what_the_suite_runs(self):
        parts = [
            ["make", "--no-print-directory", "-C", "{root}", "host-test", "HOST_JOBS={jobs}"],
            ["make", "--no-print-directory", "-C", "{root}", "build-forms-test", "BUILD_FORMS_KERNELS=debian debian-6.12"],
            ["scripts/guest/run-guest.sh", "test", "build/guest/debian"],
        ]
        cases = [
            ("make test", True),
            ("TEST_JOBS=4 TEST_PARTS=host,lint make test", True),
            ("make test-all", True),
            ("make host-test", True),
            ("make host-test HOST_JOBS=8", False),
            ('make build-forms-test BUILD_FORMS_KERNELS="debian debian-6.12"', True),
            ("make build-forms-test", False),
            ("make build-forms-test BUILD_FORMS_KERNELS=debian", False),
            ("make guest-test", False),
            ("make host-test-tsan", False),
            ("make test KERNEL=gki", False),
            ("scripts/guest/run-guest.sh test build/guest/debian", False),
        ]
        for line, runs in cases:
            with self.subTest(line):
                blocks = dc.blocks_of("doc.md", f"<!-- commands: suite -->\n```sh\n{line}\n```\n")
                if runs:
                    self.assertEqual(dc.plan(blocks, "quick", parts)[0][1], dc.WHY_SUITE)
                else:
                    with self.assertRaisesRegex(dc.DocError, "no part of the suite runs"):
                        dc.plan(blocks, "quick", parts)

    def test_a_long_block_is_named_for_its_targets_and_kernel(self):
        cases = [
            ("make guest-test", "guest-test"),
            ("make guest-test KERNEL=gki-6.12", "guest-test-gki-6.12"),
            ("make kernel-fuzz FUZZ_MINUTES=5 FUZZ_JOBS=2   # two guests", "kernel-fuzz"),
            ("BENCH_BOOTS=2 make -C . bench", "bench"),
        ]
        for line, name in cases:
            with self.subTest(line):
                self.assertEqual(dc.slug(dc.blocks_of("doc.md", f"```sh\n{line}\n```\n")[0]), name)

    def test_placeholders_become_what_stands_closest(self):
        block = dc.blocks_of("doc.md", "```sh\nmake modules_install INSTALL_MOD_PATH=/path/to/rootfs\n```\n")[0]
        script = dc.script_of(block)
        self.assertNotIn("/path/to/", script)
        self.assertTrue(script.startswith("set -e\n"))
        # What the script makes of the line, run: the placeholder's stand-in,
        # taken when the line runs, after what the lines before it made.
        block = dc.blocks_of("doc.md", "```sh\nmkdir -p x/kernel-fuzz/corpus && touch x/kernel-fuzz/corpus/a\n"
                             "echo INPUT=~/.cache/sensorevent/kernel-fuzz/findings/DATE-GUEST-WHAT/input\n"
                             "echo INSTALL_MOD_PATH=/path/to/rootfs\n```\n")[0]
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, SENSOREVENT_CACHE=os.path.join(tmp, "x"))
            out = subprocess.run(["bash", "-c", dc.script_of(block)], cwd=tmp, env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
        self.assertEqual(out.splitlines(), [f"INPUT={tmp}/x/kernel-fuzz/corpus/a", f"INSTALL_MOD_PATH={tmp}/build/doc-commands/rootfs"])

    def test_summary_counts_command_lines_run_and_left_out(self):
        planned = dc.plan(dc.blocks_of("doc.md", DOC), "quick")
        text = dc.summary(planned, {"doc.md:3": 0, "doc.md:38": 1})
        self.assertEqual(
            text,
            "doc-commands: ran 3 command lines in 2 blocks (1 failed), left out 5 in 5 blocks: "
            "1 a long run (the full tier runs it, in a part of its own), 1 needs a device, "
            "2 needs a kernel build of ours (the full tier runs it), 1 the suite runs it as a part",
        )


class Links(unittest.TestCase):
    """A relative link must lead to a file that is there and, with an
    anchor, to one of its headings as GitHub names them."""

    def test_links_that_lead_nowhere_are_named(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "Documentation"))
            os.makedirs(os.path.join(root, "deploy"))
            open(os.path.join(root, "deploy", "rules"), "w").close()
            with open(os.path.join(root, "Documentation", "design.md"), "w") as f:
                f.write("# Design\n\n## Linux 6.1 and 6.12\n\n### udev in Debian's initramfs\n\n"
                        "## The `KERNEL_SRC=` convention\n\n```text\n# not a heading\n```\n")
            cases = [
                ("[d](Documentation/design.md)", ""),
                ("[d](Documentation/design.md#linux-61-and-612)", ""),
                ("[d](Documentation/design.md#udev-in-debians-initramfs)", ""),
                ("[d](Documentation/design.md#the-kernel_src-convention)", ""),
                ("[r](deploy/rules)", ""),
                ("[w](https://example.org/x#y)", ""),
                ("[self](#here)\n\n## Here\n", ""),
                ("[d](Documentation/design.md#linux-612)", "no such heading"),
                ("[d](Documentation/design.md#not-a-heading)", "no such heading"),
                ("[d](Documentation/missing.md)", "no such file"),
                ("[r](deploy/rules#x)", "no such heading"),
                ("[self](#nowhere)", "no such heading"),
            ]
            for text, fault in cases:
                with self.subTest(text):
                    readme = os.path.join(root, "README.md")
                    with open(readme, "w") as f:
                        f.write("# Readme\n\n" + text + "\n")
                    broken = dc.broken_links(root, [readme])
                    if fault:
                        self.assertEqual(len(broken), 1, broken)
                        self.assertIn(fault, broken[0])
                        self.assertTrue(broken[0].startswith("README.md:3: "), broken[0])
                    else:
                        self.assertEqual(broken, [])


class Run(unittest.TestCase):
    """A scratch checkout of a tiny repository: blocks run in order from
    its root, a failing command fails its block, files of the working tree
    that git does not track are there and committed (the copy is a clone
    of the working tree), ignored ones are not."""

    def test_run_in_a_scratch_checkout(self):
        with tempfile.TemporaryDirectory() as tmp:
            repo = os.path.join(tmp, "repo")
            os.makedirs(os.path.join(repo, "Documentation"))
            subprocess.run(["git", "init", "-q", repo], check=True)
            with open(os.path.join(repo, ".gitignore"), "w") as f:
                f.write("/build/\nsecret\n")
            open(os.path.join(repo, "secret"), "w").close()
            open(os.path.join(repo, "untracked"), "w").close()
            with open(os.path.join(repo, "README.md"), "w") as f:
                f.write(
                    "```sh\ntest -e untracked\ngit ls-files --error-unmatch untracked\nmkdir -p made && cd made\n```\n\n"
                    "```sh\ntest -d made && test ! -e secret\n```\n"
                )
            with open(os.path.join(repo, "Documentation", "a.md"), "w") as f:
                f.write("```sh\nfalse\necho never\n```\n\n<!-- commands: device -->\n```sh\nreboot\n```\n")
            out = io.StringIO()
            with redirect_stdout(out):
                rc = dc.main(["--root", repo, "--work", os.path.join(tmp, "work")])
            lines = out.getvalue().splitlines()
            self.assertEqual(rc, 1)
            self.assertEqual([l.split(":")[0] for l in lines if l.startswith(("PASS", "FAIL"))],
                             ["PASS doc-commands README.md", "PASS doc-commands README.md", "FAIL doc-commands Documentation/a.md"])
            self.assertIn("left out Documentation/a.md:7 (needs a device): reboot", lines)
            self.assertEqual(lines[-1], "doc-commands: ran 6 command lines in 3 blocks (1 failed), left out 1 in 1 blocks: 1 needs a device")
            with open(os.path.join(tmp, "work", "quick.log")) as f:
                self.assertNotIn("never", f.read().splitlines(), "the block went on after a failing command")


if __name__ == "__main__":
    from run_tests_test import Lines  # noqa: E402  (one PASS/FAIL line a test, as make test counts)

    class DocLines(Lines):
        def name(self, test):
            return "doc-commands-tool: {}.{}".format(type(test).__name__, test._testMethodName)

    outcome = DocLines()
    unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]).run(outcome)
    sys.exit(0 if outcome.wasSuccessful() else 1)
