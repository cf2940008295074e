#!/usr/bin/env python3
"""Tests of the test runner: its counting on saved logs of real runs
(tests/test-runner/), its budget, its scheduling of the real table of parts,
and a whole run of small parts. Prints one PASS/FAIL line per test."""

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
LOGS = os.path.join(ROOT, "tests", "test-runner")
sys.path.insert(0, HERE)

import parts  # noqa: E402
import run_tests  # noqa: E402
from parts import Part  # noqa: E402


def saved(name):
    with open(os.path.join(LOGS, name), errors="replace") as f:
        return f.read()


def grep_count(pattern, name):
    """What the shell runner counted: grep -c PATTERN LOG."""
    done = subprocess.run(["grep", "-c", pattern, os.path.join(LOGS, name)], capture_output=True, text=True)
    return int(done.stdout.strip() or 0)


class Counting(unittest.TestCase):
    def test_checks_logs_count_as_grep_counts_their_lines(self):
        # Saved logs of real parts; the expected numbers are grep's, the
        # rule make test has always had.
        for name in (
            "guest-test-debian.log",
            "guest-boot-one-node.log",
            "guest-boot-no-program.log",
            "reserved-keys.log",
            "build-error.log",
        ):
            with self.subTest(log=name):
                self.assertEqual(
                    run_tests.count(parts.COUNT_CHECKS, saved(name)),
                    (grep_count("^PASS ", name), grep_count("^FAIL ", name)),
                )

    def test_a_line_that_only_mentions_pass_or_fail_is_not_counted(self):
        log = "guest: PASS page size\n  PASS indented\nPASSED x\nFAIL: no space\nPASS real one\nFAIL real one\n"
        self.assertEqual(run_tests.count(parts.COUNT_CHECKS, log), (1, 1))

    def test_ctest_logs_count_their_closing_line(self):
        cases = [
            # ctest's own output, saved from real runs.
            ("ctest-one-failed.log", (2, 1)),
            ("ctest-host-passed.log", None),
        ]
        for name, want in cases:
            with self.subTest(log=name):
                text = saved(name)
                if want is None:
                    total = int(re.search(r"failed out of ([0-9]+)", text).group(1))
                    want = (total, 0)
                self.assertEqual(run_tests.count(parts.COUNT_CTEST, text), want)

    def test_ctest_counts_the_last_summary_and_ignores_pass_lines(self):
        log = "PASS not ctest\n50% tests passed, 1 tests failed out of 2\nrerun\n100% tests passed, 0 tests failed out of 1\n"
        self.assertEqual(run_tests.count(parts.COUNT_CTEST, log), (1, 0))

    def test_a_host_build_that_never_reached_ctest_counts_nothing_by_itself(self):
        self.assertEqual(run_tests.count(parts.COUNT_CTEST, saved("build-error.log")), (0, 0))

    def test_lint_adds_no_number(self):
        self.assertEqual(run_tests.count(parts.COUNT_VERDICT, "PASS x\nFAIL y\n"), (0, 0))


def result(name, state, passed=0, failed=0, counted=True):
    return run_tests.Result(name, state, passed, failed, 1.0, counted)


class Totals(unittest.TestCase):
    def test_failures_without_a_fail_line_count_once_per_step(self):
        groups = {n: "guest-test gki" for n in ("kernel-gki", "guest-gki", "test-gki", "coldplug-gki", "udev-gki")}
        cases = [
            (
                "all passed",
                [result("host", "passed", 40), result("test-gki", "passed", 90), result("udev-gki", "passed", 5)],
                (135, 0, []),
            ),
            (
                # A kernel that did not build: make guest-test failed once.
                "kernel build failed, guest and boots skipped",
                [result("kernel-gki", "failed"), result("guest-gki", "skipped")]
                + [result(m + "-gki", "skipped") for m in ("test", "coldplug", "udev")]
                + [result("bench-gki", "skipped")],
                (0, 2, ["bench-gki", "guest-test gki"]),
            ),
            (
                "a boot with FAIL lines, another died without one: the step counts its FAIL lines",
                [result("guest-gki", "passed", 3), result("test-gki", "failed", 80, 2), result("udev-gki", "failed", 1)],
                (84, 2, []),
            ),
            (
                "one boot died without a FAIL line",
                [result("guest-gki", "passed", 3), result("test-gki", "passed", 80), result("udev-gki", "failed", 4)],
                (87, 1, ["guest-test gki"]),
            ),
            ("host tests that did not build", [result("host", "failed")], (0, 1, ["host"])),
            ("lint failed: no number", [result("lint", "failed", counted=False), result("fuzz", "passed", 2)], (2, 0, [])),
        ]
        for what, results, want in cases:
            with self.subTest(what):
                self.assertEqual(run_tests.totals(results, groups), want)


class Budgets(unittest.TestCase):
    def test_budget_from_cpus_memory_and_test_jobs(self):
        gb = 1024 * 1024
        cases = [
            ((15, 21 * gb, None), (15, 21 * 1024 - run_tests.MEMORY_RESERVE_MB)),
            ((2, 8 * gb, None), (2, 8 * 1024 - run_tests.MEMORY_RESERVE_MB)),
            ((15, 21 * gb, "1"), (1, 21 * 1024 - run_tests.MEMORY_RESERVE_MB)),
            ((2, 21 * gb, "30"), (30, 21 * 1024 - run_tests.MEMORY_RESERVE_MB)),
            # Nearly no memory left: one guest's worth still runs.
            ((4, 1 * gb, None), (4, 1024)),
        ]
        for args, (cpus, mem) in cases:
            with self.subTest(args=args):
                self.assertEqual(run_tests.pick_budget(*args), run_tests.Budget(cpus, mem))

    def test_test_jobs_below_one_is_refused(self):
        for jobs in ("0", "-3", "many"):
            with self.subTest(jobs=jobs), self.assertRaises(ValueError):
                run_tests.pick_budget(4, 8 * 1024 * 1024, jobs)

    def test_the_budget_follows_the_cpu_affinity(self):
        # taskset pins the runner as a user would: nproc says 2, so must it.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        if len(cpus) < 2:
            self.skipTest("one CPU only")
        code = "import sys; sys.path.insert(0, {!r}); import run_tests; print(run_tests.machine_budget().cpus)".format(HERE)
        env = dict(os.environ)
        env.pop("TEST_JOBS", None)
        done = subprocess.run(
            ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=env,
            check=True,
        )
        nproc = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), "nproc"], capture_output=True, text=True)
        self.assertEqual(done.stdout.strip(), nproc.stdout.strip())
        self.assertEqual(done.stdout.strip(), "2")

    def test_mem_available_is_read_from_meminfo(self):
        with tempfile.NamedTemporaryFile("w", suffix="meminfo") as f:
            f.write("MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   21452808 kB\n")
            f.flush()
            self.assertEqual(run_tests.mem_available_kb(f.name), 21452808)


def simulate(table, budget, fail=()):
    """Runs the scheduler with each part taking its declared seconds: a
    list of (time, event, name) and the scheduler at the end. At every
    event the running parts' costs must fit the budget."""
    sched = run_tests.Scheduler(table, budget)
    now = 0.0
    running = {}  # name: end time
    events = []
    while not sched.done():
        for name in sched.skip_broken():
            events.append((now, "skip", name))
        for part in sched.startable():
            running[part.name] = now + max(part.seconds, 1)
            events.append((now, "start", part.name))
        cpus, mem = sched.used()
        assert cpus <= budget.cpus and mem <= budget.mem_mb, (now, cpus, mem, sorted(running))
        if sched.done():
            break
        assert running, "stuck: " + " ".join(sched.waiting)
        # Every part that ends at the same moment ends before any starts,
        # as the runner reaps all that ended before it starts more.
        now = min(running.values())
        for name in sorted(n for n, end in running.items() if end == now):
            del running[name]
            sched.finished(name, name not in fail)
            events.append((now, "end", name))
    return events, sched


def spans(events):
    start = {n: t for t, e, n in events if e == "start"}
    end = {n: t for t, e, n in events if e == "end"}
    return {n: (start[n], end[n]) for n in start}


def overlap(a, b):
    return a[0] < b[1] and b[0] < a[1]


class Scheduling(unittest.TestCase):
    BIG = run_tests.Budget(15, 19 * 1024)
    UNCACHED = set()
    CACHED = set(parts.KERNELS) | {"dkms-root"}

    def table(self, cpus, cached):
        return parts.parts(cpus, cached)

    def test_every_part_runs_once_after_what_it_needs(self):
        for cached, budget in ((self.CACHED, self.BIG), (self.UNCACHED, self.BIG), (self.CACHED, run_tests.Budget(2, 6 * 1024))):
            table = self.table(budget.cpus, cached)
            with self.subTest(cached=len(cached), cpus=budget.cpus):
                events, sched = simulate(table, budget)
                s = spans(events)
                self.assertEqual(sorted(s), sorted(p.name for p in table))
                for p in table:
                    for d in p.deps:
                        self.assertGreaterEqual(s[p.name][0], s[d][1], "{} started before {} ended".format(p.name, d))

    def test_the_debug_kernels_boot_each_device_manager_in_one_boot(self):
        # Their six boots are four: the target tests, and mdev then udev in
        # one boot of the udev initramfs; every other kernel boots each apart.
        table = {p.name: p for p in self.table(15, self.UNCACHED)}
        for kernel in parts.KERNELS:
            guest = "build/guest/" + kernel
            boots = {
                p.command[1]: p.command[3]
                for p in table.values()
                if p.command[:1] == ["scripts/guest/run-guest.sh"]
                and p.command[2] == guest
                and p.command[1] in ("test", "coldplug", "udev", "coldplug-udev")
            }
            if parts.shape(kernel) == "debug":
                expected = {"test": guest + "/sensorevent-two.dtb", "coldplug-udev": guest + "/sensorevent.dtb"}
            else:
                expected = {
                    "test": guest + "/sensorevent-two.dtb",
                    "coldplug": guest + "/sensorevent.dtb",
                    "udev": guest + "/sensorevent.dtb",
                }
            self.assertEqual(boots, expected, kernel)

    def test_shared_products_are_built_before_the_parts_that_use_them(self):
        # The guest programs, the fetched kernels and the udev root: every
        # guest is packed after them; each kernel's boots after its guest;
        # the debug guest (which the kernel fuzzer packs again) first.
        table = {p.name: p for p in self.table(15, self.UNCACHED)}
        for kernel in parts.KERNELS:
            self.assertIn("prepare", table["guest-" + kernel].deps)
            # The debug kernels boot once for both device managers.
            modes = ("test", "coldplug-udev") if parts.shape(kernel) == "debug" else ("test", "coldplug", "udev")
            for mode in modes:
                self.assertEqual(table["{}-{}".format(mode, kernel)].deps, ["guest-" + kernel])
        self.assertIn("guest-debug", table["kernel-fuzz"].deps)
        self.assertIn("guest-debian", table["dt-binding"].deps)
        # lint configures a folder of its own, so it runs beside the host
        # build rather than after it, and never in the folder being built.
        self.assertNotIn("host", table["lint"].deps)
        self.assertNotIn(table["lint"].env.get("HOST_BUILD", "build/host"), ("build/host", "build/host-tsan"))

    def test_kernel_builds_run_one_at_a_time_beside_the_guests_of_ready_kernels(self):
        events, _ = simulate(self.table(15, self.UNCACHED), self.BIG)
        s = spans(events)
        builds = [s["kernel-" + k] for k in parts.KERNELS if not k.startswith("debian")]
        for i, a in enumerate(builds):
            for b in builds[i + 1 :]:
                self.assertFalse(overlap(a, b))
        # The boots of a kernel that is ready run while the next one builds.
        boots = [
            s[m + "-" + k]
            for k in parts.KERNELS
            for m in (("test", "coldplug-udev") if parts.shape(k) == "debug" else ("test", "coldplug", "udev"))
        ]
        self.assertTrue(any(overlap(boot, build) for boot in boots for build in builds))

    def test_the_dkms_root_is_built_beside_the_kernel_builds_and_before_the_dkms_test(self):
        events, _ = simulate(self.table(15, self.UNCACHED), self.BIG)
        s = spans(events)
        builds = [s["kernel-" + k] for k in parts.KERNELS if not k.startswith("debian")]
        self.assertTrue(any(overlap(s["dkms-root"], b) for b in builds))
        self.assertGreaterEqual(s["dkms"][0], s["dkms-root"][1])
        # With the root cached, it costs nothing beside the builds.
        table = {p.name: p for p in self.table(15, self.CACHED)}
        self.assertEqual(table["dkms-root"].cpus, 1)

    def test_many_parts_at_once_on_fifteen_cores_and_one_at_a_time_on_test_jobs_one(self):
        _, wide = simulate(self.table(15, self.CACHED), self.BIG)
        self.assertGreaterEqual(wide.peak, 7)
        events, narrow = simulate(self.table(1, self.CACHED), run_tests.Budget(1, 19 * 1024))
        self.assertEqual(narrow.peak, 1)

    def test_memory_limits_the_guests_at_once(self):
        # 15 CPUs but memory for three boots: never more than fits.
        budget = run_tests.Budget(15, 3 * (512 + parts.QEMU_OVERHEAD_MB))
        simulate(self.table(15, self.CACHED), budget)  # asserts the fit at each step

    def test_a_ready_part_that_waits_for_room_is_passed_by_no_part_behind_it(self):
        for cached, budget in ((self.CACHED, self.BIG), (self.UNCACHED, self.BIG), (self.CACHED, run_tests.Budget(4, 8 * 1024))):
            table = self.table(budget.cpus, cached)
            with self.subTest(cached=len(cached), cpus=budget.cpus):
                rank = {p.name: i for i, p in enumerate(run_tests.Scheduler(table, budget).order)}
                events, _ = simulate(table, budget)
                s = spans(events)
                by_name = {p.name: p for p in table}
                for p in table:
                    ready = max((s[d][1] for d in p.deps), default=0.0)
                    # Until its lane is free it waits for the lane, not for room.
                    lane_free = [s[o.name][1] for o in table if o.lane and o.lane == p.lane and o.name != p.name]
                    ready = max([ready] + [t for t in lane_free if t <= s[p.name][0]])
                    jumped = [
                        o
                        for o in by_name
                        if rank[o] > rank[p.name] and ready <= s[o][0] < s[p.name][0]
                    ]
                    self.assertEqual(jumped, [], "{} ready at {}, started at {}".format(p.name, ready, s[p.name][0]))

    def test_the_longest_chain_starts_first(self):
        events, _ = simulate(self.table(15, self.CACHED), self.BIG)
        order = [n for _, e, n in events if e == "start"]
        self.assertLess(order.index("test-debug"), order.index("test-debian"))

    def test_a_failed_part_skips_what_needs_it_and_nothing_else(self):
        table = self.table(15, self.UNCACHED)
        events, sched = simulate(table, self.BIG, fail={"kernel-gki"})
        skipped = {n for _, e, n in events if e == "skip"}
        # The build forms of both gki kernels are one part (the symbol list);
        # the documents' command blocks that use gki's tree are skipped too.
        docs = {p.name for p in table if p.name.startswith("doc-") and "kernel-gki" in p.deps}
        self.assertEqual(
            skipped - docs, {"guest-gki", "test-gki", "coldplug-gki", "udev-gki", "bench-gki", "build-forms-gki"}
        )
        self.assertLessEqual(docs, skipped)
        self.assertEqual(sched.state["test-gki-6.12"], "passed")

    def test_a_table_that_names_no_part_or_repeats_one_is_refused(self):
        for table in (
            [Part("a", ["true"], deps=["b"])],
            [Part("a", ["true"]), Part("a", ["true"])],
        ):
            with self.assertRaises(ValueError):
                run_tests.Scheduler(table, self.BIG)

    def test_selecting_a_part_brings_what_it_needs(self):
        table = self.table(15, self.UNCACHED)
        names = {p.name for p in run_tests.select(table, ["test-gki-6.12"])}
        self.assertEqual(names, {"prepare", "kernel-gki-6.12", "guest-gki-6.12", "test-gki-6.12"})
        with self.assertRaises(ValueError):
            run_tests.select(table, ["no-such-part"])


class WholeRun(unittest.TestCase):
    """A run of small parts, as make test runs the real ones."""

    def run_table(self, table, cpus=4):
        with tempfile.TemporaryDirectory() as root:
            logs = os.path.join(root, "logs")
            os.makedirs(logs)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = run_tests.run_parts(root, table, run_tests.Budget(cpus, 4096), logs)
            kept = {n: open(os.path.join(logs, n)).read() for n in os.listdir(logs)}
        return status, out.getvalue().splitlines(), kept

    def test_lines_table_and_closing_line(self):
        sh = parts.bash
        table = [
            Part("first", sh("echo PASS one; echo PASS two")),
            Part("second", sh("echo PASS three; for i in $(seq 60); do echo noise $i; done; echo FAIL four; exit 1")),
            Part("after-second", sh("echo PASS never"), deps=["second"]),
            Part("died", sh("echo building; exit 2")),
            Part("lint", sh("echo FAIL style; exit 1"), count=parts.COUNT_VERDICT),
        ]
        status, lines, logs = self.run_table(table)
        self.assertEqual(status, 1)
        # second's FAIL line; one each for died and for after-second,
        # which stands for a step of its own that could not run.
        self.assertEqual(lines[-1], "3 passed, 3 failed")
        self.assertRegex(lines[-1], r"^[0-9]+ passed, [0-9]+ failed$")
        ends = [line for line in lines if re.match(r"test: (first|second|died|after-second) ", line)]
        self.assertTrue(any(re.match(r"test: first +ok +2 passed, 0 failed +[0-9]+s$", line) for line in ends), ends)
        self.assertTrue(any(re.match(r"test: second +FAILED +1 passed, 1 failed ", line) for line in ends), ends)
        self.assertTrue(any(re.match(r"test: after-second +skipped", line) for line in ends), ends)
        # A failed part shows the tail of its log, not all of it.
        self.assertIn("  | FAIL four", lines)
        self.assertIn("  | noise 60", lines)
        self.assertNotIn("  | noise 1", lines)
        self.assertIn("  | building", lines)
        # Then the table, every part in it, and the step without a FAIL line.
        table_start = lines.index(next(line for line in lines if re.match(r"test: part +result +passed +failed +time$", line)))
        rows = lines[table_start + 1 : table_start + 6]
        self.assertEqual([r.split()[1] for r in rows], ["first", "second", "after-second", "died", "lint"])
        self.assertRegex(lines[-2], r"without a FAIL line: after-second, died$")
        # Every part's whole log is kept.
        self.assertEqual(sorted(logs), ["died.log", "first.log", "lint.log", "second.log"])
        self.assertIn("noise 1\n", logs["second.log"])

    def test_all_passed_exits_zero(self):
        status, lines, _ = self.run_table([Part("a", parts.bash("echo PASS a")), Part("b", ["true"], deps=["a"])])
        self.assertEqual((status, lines[-1]), (0, "1 passed, 0 failed"))

    def test_jobs_in_a_parts_environment_is_its_cpus_on_the_budget(self):
        show = parts.bash('echo "PASS cpus=$GUEST_CPUS"')
        table = [
            Part("wide", show, cpus=4, env={"GUEST_CPUS": "{jobs}"}),
            Part("narrow", show, cpus=1, env={"GUEST_CPUS": "{jobs}"}),
        ]
        _, _, logs = self.run_table(table, cpus=2)
        self.assertEqual(logs["wide.log"], "PASS cpus=2\n")
        self.assertEqual(logs["narrow.log"], "PASS cpus=1\n")

    def test_parts_run_side_by_side(self):
        # Two parts that each wait for the other: they end only if they run
        # at once (the wait is for the other's file, with a bound far away).
        wait = "touch {mine}; for i in $(seq 600); do [ -e {other} ] && echo PASS met && exit 0; sleep 0.1; done; exit 1"
        with tempfile.TemporaryDirectory() as meet:
            a, b = os.path.join(meet, "a"), os.path.join(meet, "b")
            table = [
                Part("a", parts.bash(wait.format(mine=a, other=b)), cpus=2),
                Part("b", parts.bash(wait.format(mine=b, other=a)), cpus=2),
            ]
            status, lines, _ = self.run_table(table, cpus=4)
        self.assertEqual((status, lines[-1]), (0, "2 passed, 0 failed"))


class Lines(unittest.TestResult):
    """PASS/FAIL lines, one per test, as make test counts them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.subtests_failed = set()

    def name(self, test):
        return "runner: {}.{}".format(type(test).__name__, test._testMethodName)

    def addSuccess(self, test):
        super().addSuccess(test)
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

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        print("skipped {}: {}".format(self.name(test), reason))


if __name__ == "__main__":
    import plan_test  # noqa: E402  (the tiers, shards and estimates)

    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    suite.addTests(unittest.defaultTestLoader.loadTestsFromModule(plan_test))
    outcome = Lines()
    suite.run(outcome)
    sys.exit(0 if outcome.wasSuccessful() else 1)
