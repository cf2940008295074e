"""Tests of the tiers, the shards and the estimate (plan.py), on small
tables whose times are known and on the real table of parts. run by
run_tests_test.py, which prints one PASS/FAIL line per test."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parts  # noqa: E402
import plan  # noqa: E402
import run_tests  # noqa: E402
from parts import Part  # noqa: E402


def part(name, seconds, cpus=1, deps=(), tier="quick", **kw):
    return Part(name, ["true"], cpus=cpus, mem_mb=100, deps=list(deps), seconds=seconds, tier=tier, **kw)


BIG = run_tests.Budget(15, 19 * 1024)
TWO = run_tests.Budget(2, 6 * 1024)
ALL_CACHED = set(parts.KERNELS) | {"dkms-root"}


class Tiers(unittest.TestCase):
    TABLE = [
        part("prepare", 10),
        part("host", 10),
        part("kernel-gki", 100, tier="full"),
        part("guest-gki", 10, deps=["prepare", "kernel-gki"], tier="full"),
        part("guest-debian", 10, deps=["prepare"]),
    ]

    def names(self, tier):
        return [p.name for p in plan.tier_parts(self.TABLE, tier)]

    def test_quick_is_the_quick_parts_full_is_all_rest_is_the_full_parts_with_what_they_need(self):
        self.assertEqual(self.names("quick"), ["prepare", "host", "guest-debian"])
        self.assertEqual(self.names("full"), [p.name for p in self.TABLE])
        self.assertEqual(self.names("rest"), ["prepare", "kernel-gki", "guest-gki"])

    def test_an_unknown_tier_is_refused(self):
        with self.assertRaises(ValueError):
            plan.tier_parts(self.TABLE, "nightly")

    def test_a_quick_part_that_needs_a_full_one_is_refused(self):
        with self.assertRaises(ValueError):
            plan.check_tiers(self.TABLE + [part("bad", 1, deps=["guest-gki"])])
        with self.assertRaises(ValueError):
            plan.check_tiers([part("odd", 1, tier="weekly")])

    def test_the_real_quick_tier_builds_no_kernel_of_ours_and_runs_debians(self):
        for cached in (set(), ALL_CACHED):
            table = parts.parts(15, cached)
            plan.check_tiers(table)
            quick = {p.name for p in plan.tier_parts(table, "quick")}
            self.assertFalse({n for n in quick if n.startswith("kernel-")})
            for kernel in ("debian", "debian-6.12"):
                for mode in ("guest", "test", "coldplug", "udev"):
                    self.assertIn("{}-{}".format(mode, kernel), quick)
            self.assertTrue({"host", "host-tsan", "fuzz", "runner", "lint", "deb-check", "build-forms", "bench-debian"} <= quick)
            self.assertFalse({"dkms", "dkms-root", "kernel-fuzz"} & quick)
            # The device's kernel shape without its build: the modules on
            # trees prepared as both gki kernels, checked there.
            self.assertTrue({"prepared-gki", "prepared-gki-6.12"} <= quick)

    def test_the_checker_shapes_prepared_trees_are_quick_only_where_the_cores_allow(self):
        checkers = {"prepared-debug-6.12", "prepared-kcsan"}
        for cpus, in_quick in ((2, False), (15, True)):
            with self.subTest(cpus=cpus):
                table = parts.parts(cpus, set())
                quick = {p.name for p in plan.tier_parts(table, "quick")}
                full = {p.name for p in plan.tier_parts(table, "full")}
                self.assertEqual(checkers <= quick, in_quick)
                # never lost: make test-all runs them on any machine
                self.assertTrue(checkers <= full)


class Shards(unittest.TestCase):
    def test_every_full_part_is_in_one_shard_and_each_shard_brings_what_it_needs(self):
        table = parts.parts(15, set())
        groups = plan.shards(table)
        placed = [n for names in groups.values() for n in names]
        self.assertEqual(sorted(placed), sorted(p.name for p in table if p.tier == "full"))
        for kernel in parts.KERNELS:
            if parts.shape(kernel) == "debian":
                continue
            shard = groups[kernel]
            self.assertIn("kernel-" + kernel, shard)
            # The debug kernels boot mdev and udev in one boot.
            managers = ("coldplug-udev",) if parts.shape(kernel) == "debug" else ("coldplug", "udev")
            for mode in ("guest", "test") + managers:
                self.assertIn("{}-{}".format(mode, kernel), shard)
        self.assertEqual(groups["dkms-root"], ["dkms-root", "dkms"])
        self.assertIn("kernel-fuzz", groups["debug"])
        # A part that needs two kernels costs both.
        self.assertIn("build-forms-gki", groups["gki+gki-6.12"])
        needs = {p.name for p in plan.needed(table, groups["gki+gki-6.12"])}
        self.assertTrue({"kernel-gki", "kernel-gki-6.12", "prepare"} <= needs)


class Estimate(unittest.TestCase):
    def test_side_by_side_when_room_one_after_another_when_not(self):
        table = [part("a", 10), part("b", 10)]
        self.assertEqual(plan.estimate(table, run_tests.Budget(2, 1000)), 10)
        self.assertEqual(plan.estimate(table, run_tests.Budget(1, 1000)), 20)

    def test_a_chain_takes_the_sum_and_a_lane_runs_one_at_a_time(self):
        self.assertEqual(plan.estimate([part("a", 10), part("b", 5, deps=["a"])], BIG), 15)
        laned = [part("k1", 30, lane="build"), part("k2", 30, lane="build"), part("x", 40)]
        self.assertEqual(plan.estimate(laned, BIG), 60)

    def test_a_part_given_fewer_cpus_takes_longer_by_its_share_that_scales(self):
        self.assertEqual(plan.estimate([part("make", 100, cpus=4, scale=1.0)], TWO), 200)
        self.assertEqual(plan.estimate([part("guest", 100, cpus=4, scale=0.0)], TWO), 100)
        self.assertEqual(plan.estimate([part("half", 100, cpus=4, scale=0.5)], TWO), 150)

    def test_the_real_tiers_estimates_grow_with_what_they_hold_and_shrink_with_the_cache(self):
        for budget in (BIG, TWO):
            empty = parts.parts(budget.cpus, set())
            warm = parts.parts(budget.cpus, ALL_CACHED)
            quick = plan.estimate(plan.tier_parts(empty, "quick"), budget)
            self.assertLess(quick, plan.estimate(empty, budget))
            self.assertLess(plan.estimate(warm, budget), plan.estimate(empty, budget))
        self.assertLess(plan.estimate(parts.parts(15, set()), BIG), plan.estimate(parts.parts(2, set()), TWO))


class Choosing(unittest.TestCase):
    TABLE = [
        part("prepare", 10),
        part("kernel-gki", 100, tier="full"),
        part("boot-gki", 20, deps=["prepare", "kernel-gki"], tier="full"),
        part("kernel-kcsan", 100, tier="full"),
        part("boot-kcsan", 20, deps=["prepare", "kernel-kcsan"], tier="full"),
        part("dkms-root", 200, tier="full"),
        part("dkms", 100, deps=["dkms-root"], tier="full"),
    ]

    def test_all_of_the_rest_when_it_fits(self):
        chosen, spent, _ = plan.choose_shards(self.TABLE, BIG, 10000, 0)
        self.assertEqual(chosen, ["dkms-root", "gki", "kcsan"])
        self.assertEqual(spent, 300)

    def test_what_fits_from_the_rotation_and_every_shard_over_successive_commits(self):
        one = run_tests.Budget(1, 1000)
        covered = set()
        for rotate in range(6):
            chosen, spent, alone = plan.choose_shards(self.TABLE, one, 200, rotate)
            self.assertTrue(chosen)
            self.assertLessEqual(spent * plan.MARGIN, 200)
            covered |= set(chosen)
        self.assertEqual(covered, {"gki", "kcsan"})
        # The DKMS shard alone (300 s) never fits in 200: it is left out
        # every time, and said so.
        lines, run, _ = plan.plan_lines(self.TABLE, one, 200, 0)
        left_out = [line for line in lines if "left out" in line]
        self.assertTrue(any("dkms-root dkms" in line for line in left_out))
        self.assertNotIn("dkms", run)

    def test_every_part_left_out_is_named(self):
        table = parts.parts(2, set())
        lines, run, _ = plan.plan_lines(table, TWO, 3600, int("43416fc", 16))
        named = " ".join(lines).split()
        for p in table:
            if p.tier == "full" and p.name not in run:
                self.assertIn(p.name, named)


if __name__ == "__main__":
    unittest.main()
