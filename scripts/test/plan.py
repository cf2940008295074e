"""What a run takes: its tier, its shards and how long it is expected to last.

The quick tier (make test) is every part that needs no kernel build of
ours; the full tier (make test-all) is every part. The rest is the full
tier less the quick one: CI runs it after make test when it fits in the
time left, or as many of its shards as fit.

A shard is a piece of the rest that can run by itself from an empty
cache: a kernel of ours with everything that needs it alone (its build,
its guest, its boots, its bench, its build forms), or the DKMS test with
its root. A part that needs two of them (the symbol list read from both
gki kernels) is a shard of its own that costs both.

The estimate plays the scheduler on a clock of its own with each part's
table cost, as it would run on the given budget: the longest chain, and
what waits for room or for a lane.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parts as parts_table  # noqa: E402

QUICK = "quick"
FULL = "full"
REST = "rest"
TIERS = (QUICK, FULL, REST)

# The parts that start a shard: what every other part of it needs.
SHARD_ROOTS = frozenset(["kernel-" + k for k in parts_table.KERNELS] + ["dkms-root"])

# A whole tier's or shard's estimate is trusted only this far: CI starts
# what fits with a fifth to spare.
MARGIN = 1.2


def tier_parts(table, tier):
    """The parts of a tier with every part they need."""
    if tier == FULL:
        return list(table)
    if tier == QUICK:
        return [p for p in table if p.tier == QUICK]
    if tier == REST:
        return needed(table, [p.name for p in table if p.tier != QUICK])
    raise ValueError("TEST_TIER={}: one of {}".format(tier, ", ".join(TIERS)))


def needed(table, names):
    """The parts named and every part they need, in the table's order."""
    by_name = {p.name: p for p in table}
    keep = set()
    todo = list(names)
    while todo:
        name = todo.pop()
        if name not in keep:
            keep.add(name)
            todo.extend(by_name[name].deps)
    return [p for p in table if p.name in keep]


def check_tiers(table):
    """A quick part never needs a part of the full tier."""
    tiers = {p.name: p.tier for p in table}
    for p in table:
        if p.tier not in (QUICK, FULL):
            raise ValueError("{}: tier {!r} is neither quick nor full".format(p.name, p.tier))
        if p.tier == QUICK:
            for d in p.deps:
                if tiers.get(d) != QUICK:
                    raise ValueError("{} is quick but needs {}, which is not".format(p.name, d))


def roots_of(table):
    """Per part, the shard roots among the parts it needs (itself included)."""
    by_name = {p.name: p for p in table}
    memo = {}

    def roots(name):
        if name not in memo:
            own = {name} if name in SHARD_ROOTS and by_name[name].tier != QUICK else set()
            for d in by_name[name].deps:
                own |= roots(d)
            memo[name] = frozenset(own)
        return memo[name]

    return {p.name: roots(p.name) for p in table}


def shard_name(roots):
    return "+".join(sorted(r.removeprefix("kernel-") for r in roots)) or "no-build"


def shards(table):
    """The rest's shards: name to the full-tier part names in it, in the
    table's order. A shard's run also takes the quick parts they need."""
    roots = roots_of(table)
    out = {}
    for p in table:
        if p.tier == QUICK:
            continue
        out.setdefault(shard_name(roots[p.name]), []).append(p.name)
    return dict(sorted(out.items()))


def part_seconds(part, budget):
    """A part's time on this budget: its table time, with the share of it
    that scales with CPUs (part.scale) longer when the budget gives it
    fewer CPUs than it asks for."""
    cpus = max(1, min(part.cpus, budget.cpus))
    slower = part.cpus / cpus
    return part.seconds * ((1 - part.scale) + part.scale * slower)


def estimate(table, budget):
    """Seconds the scheduler would take for these parts on this budget,
    every part taking its table time."""
    import run_tests  # the scheduler; imported late, it imports this module

    if not table:
        return 0.0
    sched = run_tests.Scheduler(table, budget)
    now = 0.0
    ends = {}
    while not sched.done():
        for part in sched.startable():
            ends[part.name] = now + part_seconds(part, budget)
        if not ends:
            raise RuntimeError("nothing can start: " + " ".join(sched.waiting))
        # All that end at this moment end before more start, as in the runner.
        now = min(ends.values())
        for name in sorted(n for n, end in ends.items() if end == now):
            del ends[name]
            sched.finished(name, True)
    return now


def choose_shards(table, budget, seconds_left, rotate):
    """The shards of the rest to run in seconds_left: all of the rest when
    its estimate fits, else as many shards as fit, taken in turn from the
    one that the number rotate points at (a commit's hash), so that
    successive runs cover every shard. Returns (chosen shard names, the
    estimate of what they run, {shard: its estimate alone})."""
    groups = shards(table)
    names = list(groups)
    alone = {n: estimate(needed(table, groups[n]), budget) for n in names}
    whole = estimate(tier_parts(table, REST), budget)
    if whole * MARGIN <= seconds_left:
        return names, whole, alone
    chosen = []
    spent = 0.0
    start = rotate % len(names) if names else 0
    for name in names[start:] + names[:start]:
        trial = chosen + [name]
        cost = estimate(needed(table, [p for n in trial for p in groups[n]]), budget)
        if cost * MARGIN <= seconds_left:
            chosen = trial
            spent = cost
    return chosen, spent, alone


def minutes(seconds):
    return "{:.0f} min".format(seconds / 60) if seconds >= 90 else "{:.0f} s".format(seconds)


def plan_lines(table, budget, seconds_left, rotate):
    """What CI runs after make test and why, one line each, and the part
    names it runs. No part is left out without a line naming it."""
    groups = shards(table)
    chosen, spent, alone = choose_shards(table, budget, seconds_left, rotate)
    lines = []
    if len(chosen) == len(groups):
        lines.append(
            "test: rest of make test-all: all {} shards, estimate {} on {} CPUs, {} left of the limit".format(
                len(groups), minutes(spent), budget.cpus, minutes(seconds_left)
            )
        )
    else:
        lines.append(
            "test: rest of make test-all: estimate {} whole, {} left of the limit on {} CPUs: "
            "{} of {} shards, from shard {} of the rotation (the commit's hash)".format(
                minutes(estimate(tier_parts(table, REST), budget)),
                minutes(seconds_left),
                budget.cpus,
                len(chosen),
                len(groups),
                rotate % len(groups) + 1 if groups else 0,
            )
        )
    for name in groups:
        word = "runs" if name in chosen else "left out"
        lines.append(
            "test: shard {:<22} {:<8} alone {:>7}: {}".format(name, word, minutes(alone[name]), " ".join(groups[name]))
        )
    run = [p for n in chosen for p in groups[n]]
    return lines, run, spent
