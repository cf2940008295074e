#!/usr/bin/env python3
"""Tests of the KTAP reports (ktap.py): the kernel's own parser, kunit.py
parse of Debian's 6.1 and 6.12 sources, reads what our guests and the
device runner print, without an error and with the counts their own lines
give; and the device boot's checks fail where a device's run went wrong.
The saved consoles are real boots (tests/ktap/, tests/test-runner/).
Prints one PASS/FAIL line per test."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SAVED = os.path.join(ROOT, "tests", "ktap")
RUNNER_LOGS = os.path.join(ROOT, "tests", "test-runner")
sys.path.insert(0, HERE)

import ktap  # noqa: E402
import parts  # noqa: E402

GENERATIONS = ("6.1", "6.12")
# The reasons make test's boots of these kinds must show.
LIMITED_SKIPS = parts.DEVICE_LIMITED_SKIPS.split("|")
IN_USE_SKIPS = parts.DEVICE_IN_USE_SKIPS.split("|")


def kunit_dir(generation):
    done = subprocess.run(
        [os.path.join(ROOT, "scripts/kernel/kunit-tool.sh"), generation], capture_output=True, text=True, check=True
    )
    return done.stdout.strip()


def read(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def kunit_summary(generation, lines):
    """kunit.py parse's own numbers, read here from its closing line:
    (passed, failed, skipped, errors), and its [ERROR] lines."""
    done = subprocess.run(
        [sys.executable, os.path.join(kunit_dir(generation), "kunit.py"), "parse"],
        input="\n".join(lines) + "\n",
        capture_output=True,
        text=True,
        check=False,
    )
    output = done.stdout + done.stderr
    summary = re.findall(r"Testing complete\. Ran ([0-9]+) tests?(.*)", output)
    assert summary, "kunit.py parse printed no summary:\n" + output
    ran, rest = summary[-1]
    numbers = dict((k, int(v)) for k, v in re.findall(r"([a-z]+): ([0-9]+)", rest))
    counts = (numbers.get("passed", 0), numbers.get("failed", 0), numbers.get("skipped", 0), numbers.get("errors", 0))
    assert sum(counts[:3]) + numbers.get("crashed", 0) == int(ran), output
    return counts, [line for line in output.splitlines() if "[ERROR]" in line]


def ktap_faults(lines):
    """What a report breaks of KTAP version 1's rules (ktap.rst): it opens
    with the version line; each test list (top level or a subtest, two
    spaces deeper than its parent) has the plan "1..N" and then its N
    results numbered 1 to N in order, a subtest's list ending with its
    parent's result line. Other lines are diagnostics or unknown."""
    faults = []
    frames = []  # [indent, plan, results]
    pattern = re.compile(r"^( *)(?:(KTAP version 1)|1\.\.([0-9]+)|(?:ok|not ok) ([0-9]+) [^#]*\S.*)$")

    def close(frame):
        if frame[1] is None:
            faults.append("a list at indent {} without a plan".format(frame[0]))
        elif frame[1] != frame[2]:
            faults.append("a list at indent {} planned {} and had {}".format(frame[0], frame[1], frame[2]))

    if not lines or lines[0] != "KTAP version 1":
        faults.append("no version line first")
    for line in lines:
        match = pattern.match(line)
        if not match:
            continue
        indent = len(match[1])
        if match[2]:
            if frames and indent != frames[-1][0] + 2:
                faults.append("a subtest at indent {} in a list at {}".format(indent, frames[-1][0]))
            frames.append([indent, None, 0])
        elif match[3]:
            if not frames or frames[-1][0] != indent or frames[-1][1] is not None or frames[-1][2]:
                faults.append("a plan out of place: " + line)
            else:
                frames[-1][1] = int(match[3])
        else:
            while frames and frames[-1][0] > indent:
                close(frames.pop())
            if not frames or frames[-1][0] != indent:
                faults.append("a result outside any list: " + line)
                continue
            frames[-1][2] += 1
            if int(match[4]) != frames[-1][2]:
                faults.append("result {} where {} was due: {}".format(match[4], frames[-1][2], line))
    while frames:
        close(frames.pop())
    return faults


def runner_totals(lines):
    """The device runner's last top-level totals line: (pass, fail, skip)."""
    found = [re.match(r"# Totals: pass:([0-9]+) fail:([0-9]+) xfail:0 xpass:0 skip:([0-9]+) error:0$", l) for l in lines]
    found = [m for m in found if m]
    assert found, "no totals line"
    return tuple(int(g) for g in found[-1].groups())


def verdict_counts(lines):
    """A guest console's own count: its PASS and FAIL lines."""
    return sum(1 for l in lines if l.startswith("PASS ")), sum(1 for l in lines if l.startswith("FAIL "))


class KtapRules(unittest.TestCase):
    def test_the_rules_catch_broken_reports(self):
        good = ["KTAP version 1", "1..2", "  KTAP version 1", "  # Subtest: a", "  1..1", "  ok 1 a1", "ok 1 a", "ok 2 b # SKIP why"]
        self.assertEqual(ktap_faults(good), [])
        broken = {
            "no version line": good[1:],
            "no plan of a subtest": good[:4] + good[5:],
            "a plan too large": ["KTAP version 1", "1..3"] + good[2:],
            "numbers out of order": good[:-1] + ["ok 3 b"],
            "a subtest not two spaces deeper": good[:2] + ["    " + l.strip() for l in good[2:6]] + good[6:],
        }
        for what, lines in broken.items():
            with self.subTest(what):
                self.assertNotEqual(ktap_faults(lines), [])


class KunitReadsOurReports(unittest.TestCase):
    def test_guest_boots_as_ktap(self):
        # A guest boot's PASS and FAIL lines, as make guest-test reports
        # them: kunit.py counts each line once, the FAILs as failures.
        for path in (
            os.path.join(SAVED, "test-debian.log"),
            os.path.join(SAVED, "test-debian-6.12.log"),
            os.path.join(RUNNER_LOGS, "guest-test-debian.log"),
            os.path.join(RUNNER_LOGS, "guest-boot-one-node.log"),
        ):
            lines = read(path)
            passed, failed = verdict_counts(lines)
            for generation in GENERATIONS:
                with self.subTest(log=os.path.basename(path), kunit=generation):
                    self.assertEqual(ktap_faults(ktap.guest_report(lines, "test")), [])
                    counts, errors = kunit_summary(generation, ktap.guest_report(lines, "test"))
                    self.assertEqual(errors, [])
                    self.assertEqual(counts, (passed, failed, 0, 0))

    def test_several_boots_as_one_report(self):
        # make guest-test: a version line and plan, then each boot as a
        # numbered subtest, with the lines of other checks between them.
        boots = ["test-debian.log", "test-debian-6.12.log"]
        report = ["KTAP version 1", "1..{}".format(len(boots))]
        passed = failed = 0
        for number, name in enumerate(boots, 1):
            lines = read(os.path.join(SAVED, name))
            p, f = verdict_counts(lines)
            passed, failed = passed + p, failed + f
            report += ["PASS modinfo: a line a KTAP reader passes over"]
            report += ktap.guest_report(lines, name, number)
            report += ["guest: {} passed, {} failed".format(p, f)]
        self.assertEqual(ktap_faults(report), [])
        for generation in GENERATIONS:
            with self.subTest(kunit=generation):
                counts, errors = kunit_summary(generation, report)
                self.assertEqual(errors, [])
                # The PASS lines outside the subtests are no tests of KTAP's.
                self.assertEqual(counts, (passed, failed, 0, 0))

    def test_a_failed_check_fails_its_group_and_boot(self):
        lines = ["PASS load: one", "FAIL load: two: gave -22", "PASS read: three", "guest: sensorevent-test exited with status 1"]
        report = ktap.guest_report(lines, "test", 1)
        # Each level two spaces in: the boot, its program, the group.
        self.assertIn("      # FAIL load: two: gave -22", report)
        self.assertIn("      not ok 2 load: two", report)
        self.assertIn("    not ok 1 load", report)
        self.assertIn("    ok 2 read", report)
        self.assertIn("  not ok 1 sensorevent-test", report)
        self.assertEqual(report[-1], "not ok 1 test")
        counts, errors = kunit_summary("6.1", ["KTAP version 1", "1..1"] + report)
        self.assertEqual((counts, errors), ((2, 1, 0, 0), []))

    def test_device_runner_reports(self):
        # What the runner printed on a device boot: kunit.py reads it
        # without an error and counts what the runner's totals line says.
        # debug-6.12: sensorevent-faults, whose progress lines come before
        # its report, ran there.
        for name in ("device-debian.log", "device-limited-debian-6.12.log", "device-in-use-debian.log", "device-debug-6.12.log"):
            lines = read(os.path.join(SAVED, name))
            report = ktap.document(lines)
            report = report[: [i for i, l in enumerate(report) if l.startswith("device: run_tests.sh exited")][0]]
            passed, failed, skipped = runner_totals(report)
            self.assertGreater(passed, 0)
            self.assertEqual(ktap_faults(report), [], name)
            for generation in GENERATIONS:
                with self.subTest(log=name, kunit=generation):
                    counts, errors = kunit_summary(generation, report)
                    self.assertEqual(errors, [])
                    self.assertEqual(counts, (passed, failed, skipped, 0))


def mutated(lines, change):
    """The saved console with one change: (pattern, replacement) on the
    first line that matches, or a function of the whole list."""
    if callable(change):
        return change(list(lines))
    pattern, replacement = change
    out = list(lines)
    for i, line in enumerate(out):
        if re.search(pattern, line):
            if replacement is None:
                del out[i]
            else:
                out[i] = re.sub(pattern, replacement, line)
            return out
    raise AssertionError("no line matches " + pattern)


class DeviceBootChecks(unittest.TestCase):
    """ktap.py device on saved boots and on copies with one fault each."""

    def run_check(self, console, test_console, skips):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, lines in (("console.txt", console), ("test.txt", test_console)):
                paths.append(os.path.join(tmp, name))
                with open(paths[-1], "w") as f:
                    f.write("\n".join(lines) + "\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                ok = ktap.check_device(paths[0], kunit_dir("6.1"), paths[1], skips, 5, "device")
        return ok, out.getvalue()

    def saved_pair(self, limited):
        if limited:
            return read(os.path.join(SAVED, "device-limited-debian-6.12.log")), read(
                os.path.join(SAVED, "test-debian-6.12.log")
            )
        return read(os.path.join(SAVED, "device-debian.log")), read(os.path.join(SAVED, "test-debian.log"))

    def test_saved_boots_pass(self):
        for limited in (False, True):
            with self.subTest(limited=limited):
                console, test_console = self.saved_pair(limited)
                ok, out = self.run_check(console, test_console, LIMITED_SKIPS if limited else [])
                self.assertTrue(ok, out)
                self.assertNotIn("\nFAIL ", out)
                # Shown as the subtest 5 of a larger report, passed.
                self.assertIn("\nok 5 device\n", out)

    def test_in_use_boot_passes_only_with_its_own_skips(self):
        # The driver in use: it passes with the skips it must show, and
        # fails when it is taken for a full run or for the limited one.
        console = read(os.path.join(SAVED, "device-in-use-debian.log"))
        test_console = read(os.path.join(SAVED, "test-debian.log"))
        for skips, passes in ((IN_USE_SKIPS, True), ([], False), (LIMITED_SKIPS, False)):
            with self.subTest(skips=skips):
                ok, out = self.run_check(console, test_console, skips)
                self.assertEqual(ok, passes, out[-3000:])

    def test_faults_are_caught(self):
        # (what went wrong, limited boot?, change to the device console,
        # change to the test boot's console, what the FAIL line says)
        cases = [
            ("runner exited 1", False, (r"exited with status 0$", "exited with status 1"), None, "exited with 0"),
            ("no exit status", False, (r"^device: run_tests.sh exited", None), None, "exited with 0"),
            (
                "a check missing on the device",
                False,
                (r"^    ok [0-9]+ event: the position advanced by 13$", None),
                None,
                "ran the",
            ),
            (
                "a check the test boot did not run",
                False,
                None,
                (r"^PASS event: the position advanced by 13$", None),
                "ran the",
            ),
            (
                "totals that are not the results",
                False,
                (r"^# Totals: pass:304 ", "# Totals: pass:303 "),
                None,
                "counts as the runner does",
            ),
            (
                "a plan that is not the number of tests",
                False,
                (r"^1\.\.4$", "1..5"),
                None,
                "plan of its",
            ),
            ("no totals line", False, (r"^# Totals: ", None), None, "reported its totals"),
            (
                "a skip of a reason not expected",
                True,
                (r"# SKIP no fault injection: .*", "# SKIP the kernel is too old"),
                None,
                "every skip has one of the expected reasons",
            ),
            (
                "an expected skip that is not there",
                True,
                (r" # SKIP no udev daemon running.*", ""),
                None,
                "skipped for 'no udev daemon': nothing",
            ),
        ]
        for what, limited, device_change, test_change, message in cases:
            with self.subTest(what):
                console, test_console = self.saved_pair(limited)
                if device_change:
                    console = mutated(console, device_change)
                if test_change:
                    test_console = mutated(test_console, test_change)
                ok, out = self.run_check(console, test_console, LIMITED_SKIPS if limited else [])
                self.assertFalse(ok, out)
                fails = [l for l in out.splitlines() if l.startswith("FAIL ")]
                self.assertTrue(any(message in l for l in fails), "\n".join(fails) or out[-2000:])
                self.assertIn("\nnot ok 5 device\n", out)


class RunnerOnThisMachine(unittest.TestCase):
    """The device runner where there is nothing of the driver: this
    machine, with no module files (-m names an empty folder) and an id
    that says it is not root, so that it reads and changes nothing."""

    def run_runner(self, *options):
        with tempfile.TemporaryDirectory() as tmp:
            unpacked = os.path.join(tmp, "sensorevent-device-tests")
            os.makedirs(os.path.join(unpacked, "bin"))
            os.makedirs(os.path.join(tmp, "path"))
            os.makedirs(os.path.join(tmp, "no-modules"))
            runner = os.path.join(unpacked, "run_tests.sh")
            with open(os.path.join(ROOT, "tests/device/run_tests.sh")) as src, open(runner, "w") as dst:
                dst.write(src.read())
            os.chmod(runner, 0o755)
            fake_id = os.path.join(tmp, "path", "id")
            with open(fake_id, "w") as f:
                f.write("#!/bin/sh\necho 2000\n")
            os.chmod(fake_id, 0o755)
            env = dict(os.environ, PATH=os.path.join(tmp, "path") + ":" + os.environ["PATH"], TMPDIR=tmp)
            done = subprocess.run(
                ["sh", runner, "-m", os.path.join(tmp, "no-modules"), *options],
                capture_output=True,
                text=True,
                env=env,
                timeout=60,
                check=False,
            )
        return done.returncode, done.stdout.splitlines()

    def test_exit_status_and_report(self):
        # (options, kselftest's exit status, passed, skipped): without -d
        # the check that nothing changed runs; with -d it is skipped too,
        # and a run with nothing but skips exits 4.
        for options, status, passed, skipped in ((), 0, 1, 3), (("-d",), 4, 0, 4):
            with self.subTest(options=options):
                code, lines = self.run_runner(*options)
                self.assertEqual(code, status, "\n".join(lines))
                self.assertEqual(ktap_faults(lines), [])
                self.assertEqual(runner_totals(lines), (passed, 0, skipped))
                self.assertIn("ok 1 sensorevent-test # SKIP needs root: it loads modules, reads the kernel log and unbinds", lines)
                self.assertTrue(any(l.startswith("ok 2 sensorevent-faults # SKIP ") for l in lines), lines)
                self.assertTrue(any(l.startswith("ok 3 udev # SKIP ") for l in lines), lines)
                self.assertIn("# modules: not loaded, files: none found", lines)
                counts, errors = kunit_summary("6.1", lines)
                self.assertEqual((counts, errors), ((passed, 0, skipped, 0), []))

    def test_unknown_option(self):
        code, _ = self.run_runner("-x")
        self.assertEqual(code, 2)


class Result(unittest.TextTestResult):
    def addSuccess(self, test):
        super().addSuccess(test)
        print("PASS " + test.id())

    def addFailure(self, test, err):
        super().addFailure(test, err)
        print("FAIL " + test.id())
        print(self._exc_info_to_string(err, test))

    def addError(self, test, err):
        super().addError(test, err)
        print("FAIL {} (error)".format(test.id()))
        print(self._exc_info_to_string(err, test))

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            print("FAIL " + subtest.id())
            print(self._exc_info_to_string(err, test))


if __name__ == "__main__":
    runner = unittest.TextTestRunner(resultclass=Result, verbosity=0)
    result = runner.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    sys.exit(0 if result.wasSuccessful() else 1)
