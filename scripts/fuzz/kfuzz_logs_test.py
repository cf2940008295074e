#!/usr/bin/env python3
"""Tests of kfuzz_logs.py on recorded console logs of the kernel fuzzer's
guests (tests/guest-log/kfuzz-*.log): how each guest ended, what a guest
brings back (its new inputs, findings, coverage), what a guest the user
stopped keeps, and the run's summaries. Prints one PASS/FAIL line per test."""

import hashlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kfuzz_logs  # noqa: E402  (beside this file)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLES = os.path.join(ROOT, "tests", "guest-log")


def sample(name):
    return kfuzz_logs.read_lines(os.path.join(SAMPLES, name))


def said(function, *args):
    """What FUNCTION printed, and what it returned."""
    out = io.StringIO()
    with redirect_stdout(out):
        value = function(*args)
    return out.getvalue().splitlines(), value


class Verdicts(unittest.TestCase):
    def test_each_sample_as_its_table_says(self):
        """tests/guest-log/kfuzz-verdicts.txt: SAMPLE STATUS CLASS TEXT."""
        rows = 0
        with open(os.path.join(SAMPLES, "kfuzz-verdicts.txt")) as table:
            for row in table:
                if not row.strip() or row.startswith("#"):
                    continue
                name, status, klass, *what = row.split(None, 3)
                what = what[0].strip() if what else ""
                rows += 1
                with self.subTest(sample=name, status=status):
                    got = kfuzz_logs.verdict(sample(name), "" if status == "-" else status)
                    self.assertEqual(got.split(":", 1)[0], klass, got)
                    self.assertIn(what, got)
        self.assertGreater(rows, 10)

    def test_a_stopped_guest_is_interrupted_not_unfinished(self):
        lines = sample("kfuzz-interrupted.log")
        self.assertTrue(kfuzz_logs.verdict(lines, "interrupted").startswith("interrupted: the run was stopped"))
        # The same console without the word of the user is a guest that
        # stopped before its run was over.
        self.assertTrue(kfuzz_logs.verdict(lines, "143").startswith("unfinished: the guest stopped before the run was over"))

    def test_reports_on_purpose_and_the_fuzzers_lines_are_no_reports(self):
        lines = [
            "kfuzz: test_ubsan reports on purpose: begin",
            "UBSAN: shift-out-of-bounds in lib/test_ubsan.c:30:7",
            "kfuzz: test_ubsan reports on purpose: end",
            "kfuzz-core BUG: KCSAN: data-race in the core kernel",
            "[   12.5] BUG: KASAN: slab-out-of-bounds in event_write+0x40/0x100 [sensorevent]",
        ]
        self.assertEqual(kfuzz_logs.console_reports(lines), [lines[-1]])
        self.assertEqual(kfuzz_logs.untimed(lines[-1]), "BUG: KASAN: slab-out-of-bounds in event_write+0x40/0x100 [sensorevent]")


class Collect(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.run = os.path.join(self.top, "run")
        self.corpus = os.path.join(self.top, "corpus")
        self.findings = os.path.join(self.top, "findings")
        os.makedirs(self.run)

    def tearDown(self):
        shutil.rmtree(self.top)

    def guest(self, name, sample_name, status, last_input=None):
        shutil.copy(os.path.join(SAMPLES, sample_name), os.path.join(self.run, name + ".log"))
        kfuzz_logs.write(os.path.join(self.run, name + ".status"), status + "\n")
        if last_input is not None:
            kfuzz_logs.write(os.path.join(self.run, name + ".last-input"), last_input)
            kfuzz_logs.write(os.path.join(self.run, name + ".last-input.txt"), "found at 0x1000\n")
        return kfuzz_logs.collect(self.run, name, self.corpus, self.findings)

    def corpus_files(self):
        return {f: open(os.path.join(self.corpus, f), "rb").read() for f in os.listdir(self.corpus)}

    def test_a_finished_guest_brings_its_inputs_coverage_and_core_reports(self):
        found = self.guest("r1-g1", "kfuzz-round.log", "0")
        self.assertEqual(found, 0)
        files = self.corpus_files()
        self.assertEqual(len(files), 3)
        for name, data in files.items():
            self.assertEqual(hashlib.sha1(data).hexdigest(), name)
        coverage = kfuzz_logs.read_lines(os.path.join(self.run, "coverage"))
        self.assertEqual(len(coverage), 4)
        self.assertTrue(all(len(l.split()) == 2 for l in coverage))
        core = kfuzz_logs.read_lines(os.path.join(self.run, "core-reports"))
        self.assertEqual(len(core), 1)
        self.assertTrue(core[0].startswith("r1-g1: BUG: KCSAN: data-race in "))
        self.assertTrue(kfuzz_logs.read_text(os.path.join(self.run, "r1-g1.verdict")).startswith("clean: "))

    def test_a_stopped_guest_keeps_the_whole_inputs_it_printed_and_is_no_finding(self):
        found = self.guest("r1-g2", "kfuzz-interrupted.log", "interrupted", last_input=b"\x8c\x00")
        self.assertEqual(found, 0)
        files = self.corpus_files()
        # Two whole inputs (one printed twice), one cut by a kernel line on
        # the console: its bytes do not match its name, it is left out.
        self.assertEqual(len(files), 2)
        for name, data in files.items():
            self.assertEqual(hashlib.sha1(data).hexdigest(), name)
        self.assertFalse(os.path.exists(os.path.join(self.run, "findings")))

    def test_a_guest_that_died_is_a_finding_with_its_console_and_last_input(self):
        found = self.guest("r1-g3", "kfuzz-panic.log", "0", last_input=b"\x8c\x00\x04")
        self.assertEqual(found, 1)
        (where,) = kfuzz_logs.read_lines(os.path.join(self.run, "findings"))
        self.assertTrue(os.path.basename(where).endswith("-r1-g3-console"))
        self.assertEqual(open(os.path.join(where, "input"), "rb").read(), b"\x8c\x00\x04")
        self.assertTrue(os.path.exists(os.path.join(where, "input.txt")))
        self.assertTrue(kfuzz_logs.read_text(os.path.join(where, "verdict")).startswith("panic: Kernel panic"))

    def test_a_crash_libfuzzer_saved_is_a_finding_with_the_fuzzers_log(self):
        found = self.guest("r2-g1", "kfuzz-kernel-report.log", "0")
        self.assertEqual(found, 1)
        (where,) = kfuzz_logs.read_lines(os.path.join(self.run, "findings"))
        self.assertIn("-r2-g1-crash-", os.path.basename(where))
        self.assertEqual(open(os.path.join(where, "input"), "rb").read(), bytes.fromhex("8c0004"))
        self.assertIn("kfuzz: kernel report", open(os.path.join(where, "fuzzer.log")).read())
        self.assertIn("kfuzz-file finding", open(os.path.join(where, "console.log")).read())

    def test_a_round_adds_its_guests_to_the_totals_and_the_summary(self):
        for i, (log, status) in enumerate([("kfuzz-round.log", "0"), ("kfuzz-deadly-signal.log", "0")], 1):
            shutil.copy(os.path.join(SAMPLES, log), os.path.join(self.run, f"r1-g{i}.log"))
            kfuzz_logs.write(os.path.join(self.run, f"r1-g{i}.status"), status + "\n")
        os.makedirs(self.corpus)
        lines, _ = said(kfuzz_logs.round_report, self.run, 1, 2, 60, self.corpus, self.findings)
        self.assertTrue(lines[0].startswith("kernel-fuzz: round 1 guest 1: 420 inputs in 60 s of fuzzing (7/s), 0 findings; clean: 420 inputs"), lines[0])
        self.assertIn("1 findings; harness-signal: ", lines[1])
        self.assertRegex(lines[2], r"^kernel-fuzz: round 1 \(\d\d:\d\d:\d\d\): corpus 3 inputs, 4 module sites reached so far$")
        sites = os.path.join(self.top, "sites")
        kfuzz_logs.write(
            sites,
            ".text 0x1c - event_write\n.text 0x38 - event_write\n.text 0x4c - event_write\n"
            ".text.unlikely 0x4 warn event_read\n.text 0x74 ubsan event_read\n.init.text 0x10 - init_module\n",
        )
        lines, clean = said(kfuzz_logs.run_summary, self.run, 2, 300, sites)
        text = "\n".join(lines)
        self.assertFalse(clean)
        self.assertIn("kernel-fuzz: 423 inputs on 2 guests: 3/s a guest while it fuzzed (120 s of fuzzing in all; the run took 300 s with the boots)", text)
        self.assertIn("kernel-fuzz: coverage .text: 2 of 4 sites", text)
        self.assertIn("kernel-fuzz: coverage .init.text: 1 of 1 sites", text)
        self.assertIn("kernel-fuzz: coverage: 4 of 6 module sites reached", text)
        self.assertIn("kernel-fuzz: unreached plain sites: 1", text)
        self.assertIn("kernel-fuzz: unreached ubsan sites: 1", text)
        self.assertIn("kernel-fuzz: guests by how they ended: 1 clean, 1 harness-signal", text)
        self.assertIn("kernel-fuzz: 1 guests ended by the harness's own death (no kernel report); 0 by the kernel or a guest that did not finish", text)
        self.assertIn("kernel-fuzz: 1 reports wholly in the core kernel", text)
        self.assertIn("kernel-fuzz: 1 findings:", text)
        self.assertIn("replay: make kernel-fuzz-replay INPUT=", text)
        self.assertEqual(len(kfuzz_logs.read_lines(os.path.join(self.run, "unreached"))), 2)


class Reached(unittest.TestCase):
    def test_a_function_counts_as_reached_by_a_site_of_its_own_section(self):
        # clang puts an inline function the compiler keeps out of line in a
        # section of its own; a site there is the function's as much as one
        # in .text is.
        with tempfile.TemporaryDirectory() as top:
            sites = os.path.join(top, "sites")
            kfuzz_logs.write(
                sites,
                ".text 0x10 - event_write\n"
                ".text._ZN10log_escape6escapeEPcmPKc 0x8 - log_escape::escape(char*, unsigned long, char const*)\n"
                ".text._ZN10log_escape6escapeEPcmPKc 0x20 - log_escape::escape(char*, unsigned long, char const*)\n"
                ".text 0x40 - log_escape_tail\n",
            )
            section = ".text._ZN10log_escape6escapeEPcmPKc"
            for hit, want in [
                ({section + " 0x20"}, True),
                ({".text 0x10"}, False),
                # a function whose name only starts the same is another one
                ({".text 0x40"}, False),
                ({".text 0x20"}, False),
                (set(), False),
            ]:
                with self.subTest(hit=sorted(hit)):
                    self.assertEqual(kfuzz_logs.reached(hit, sites, kfuzz_logs.ESCAPER), want)


class Lines(unittest.TestResult):
    """PASS/FAIL lines, one per test, as make test counts them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.subtests_failed = set()

    def name(self, test):
        return "kfuzz-logs: {}.{}".format(type(test).__name__, test._testMethodName)

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.subtests_failed:
            print("PASS " + self.name(test), flush=True)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        print("FAIL " + self.name(test), flush=True)
        print(self._exc_info_to_string(err, test))

    def addError(self, test, err):
        super().addError(test, err)
        print("FAIL {} (error)".format(self.name(test)), flush=True)
        print(self._exc_info_to_string(err, test))

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.subtests_failed.add(test.id())
            print("  in " + subtest._subDescription())
            print(self._exc_info_to_string(err, test))

    def stopTest(self, test):
        super().stopTest(test)
        if test.id() in self.subtests_failed:
            print("FAIL " + self.name(test), flush=True)


if __name__ == "__main__":
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    outcome = Lines()
    suite.run(outcome)
    sys.exit(0 if outcome.wasSuccessful() else 1)
