#!/usr/bin/env python3
"""make test: every part of the suite, side by side as far as the machine allows.

Runs the parts of parts.py, each as soon as the parts it needs have passed
and its cost (CPUs, memory) fits in what is free; prints one line as each
part ends, the tail of the log of one that failed, then a table of the
parts and the closing line "N passed, N failed". Each part's whole log is
build/test-logs/NAME.log.

The budget: the CPUs this process may run on (its affinity, so taskset
is respected) and the memory the kernel says is available, less a
reserve. TEST_JOBS=N sets the CPU budget to N (1: one part at a time).
TEST_PARTS=a,b runs only those parts and what they need.

TEST_TIER picks the parts (plan.py): quick (make test, the default), full
(make test-all) or rest (the full tier's parts that the quick one lacks).
With rest, TEST_SECONDS_LEFT=N runs as many of its shards as the estimate
fits in N seconds, in turn from the one TEST_ROTATE (a hex commit hash)
points at; it prints which it runs and which it leaves out.

Counting, as make test always counted: a host part adds ctest's "F tests
failed out of M" (M - F passed, F failed); every other part its "PASS " and
"FAIL " lines; a part that fails without a FAIL line (a build error, a guest
that died) adds one failure; lint is passed or failed and adds no number.
"""

import dataclasses
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parts as parts_table  # noqa: E402  (beside this file)
import plan  # noqa: E402

# Memory left to the rest of the machine, whatever the parts declare.
MEMORY_RESERVE_MB = 2048
HEARTBEAT_SECONDS = 60
TAIL_LINES = 40

CTEST_LINE = re.compile(r"[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)")


@dataclasses.dataclass
class Budget:
    cpus: int
    mem_mb: int


def pick_budget(affinity_cpus, mem_available_kb, test_jobs=None):
    """What the parts may take at once: CPUs and MB of memory."""
    cpus = affinity_cpus
    if test_jobs:
        cpus = int(test_jobs) if test_jobs.strip().lstrip("-").isdigit() else 0
        if cpus < 1:
            raise ValueError("TEST_JOBS={}: give a number of 1 or more".format(test_jobs))
    mem_mb = max(1024, mem_available_kb // 1024 - MEMORY_RESERVE_MB)
    return Budget(cpus=cpus, mem_mb=mem_mb)


def mem_available_kb(meminfo="/proc/meminfo"):
    with open(meminfo) as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    raise RuntimeError("no MemAvailable in " + meminfo)


def count(kind, log):
    """(passed, failed) that one part's log shows: ctest's closing line for
    a host part, the PASS and FAIL lines for any other, none for lint."""
    if kind == parts_table.COUNT_VERDICT:
        return (0, 0)
    if kind == parts_table.COUNT_CTEST:
        found = CTEST_LINE.findall(log)
        if not found:
            return (0, 0)
        failed, total = (int(n) for n in found[-1])
        return (total - failed, failed)
    lines = log.splitlines()
    return (
        sum(1 for line in lines if line.startswith("PASS ")),
        sum(1 for line in lines if line.startswith("FAIL ")),
    )


def totals(results, groups):
    """The closing numbers. groups: part name to its step of the count. A
    step (one part, or a kernel's build, guest and boots) with a part that
    failed or was skipped, and no failure counted in any of its parts,
    counts one failure. Returns (passed, failed, steps that added one)."""
    passed = sum(r.passed for r in results)
    failed = sum(r.failed for r in results)
    steps = {}
    for r in results:
        if not r.counted:
            continue
        step = steps.setdefault(groups.get(r.name) or r.name, {"broken": False, "failed": 0})
        step["broken"] |= r.state != "passed"
        step["failed"] += r.failed
    added = sorted(name for name, step in steps.items() if step["broken"] and step["failed"] == 0)
    return passed, failed + len(added), added


def clamp(part, budget):
    """A part's cost cut to the whole budget: a part dearer than the
    machine runs alone."""
    return min(part.cpus, budget.cpus), min(part.mem_mb, budget.mem_mb)


def chain_seconds(table):
    """Per part, its own time plus the longest chain of parts after it."""
    after = {p.name: [] for p in table}
    for p in table:
        for d in p.deps:
            after[d].append(p.name)
    by_name = {p.name: p for p in table}
    memo = {}

    def chain(name):
        if name not in memo:
            memo[name] = by_name[name].seconds + max((chain(n) for n in after[name]), default=0)
        return memo[name]

    return {p.name: chain(p.name) for p in table}


def select(table, wanted):
    """The parts named in wanted and every part they need."""
    by_name = {p.name: p for p in table}
    unknown = [n for n in wanted if n not in by_name]
    if unknown:
        raise ValueError("no part named " + ", ".join(unknown) + "; parts: " + " ".join(by_name))
    keep = set()
    todo = list(wanted)
    while todo:
        name = todo.pop()
        if name not in keep:
            keep.add(name)
            todo.extend(by_name[name].deps)
    return [p for p in table if p.name in keep]


def check_table(table):
    names = [p.name for p in table]
    if len(names) != len(set(names)):
        raise ValueError("two parts of one name")
    for p in table:
        for d in p.deps:
            if d not in names:
                raise ValueError("{} needs {}, which is no part".format(p.name, d))


class Scheduler:
    """Which parts to start now: those whose dependencies passed and whose
    lane is free, longest chain first, as long as their cost fits in what
    is left. A ready part that does not fit waits for room, and no part
    behind it in that order starts before it: small parts would otherwise
    keep the CPUs of a big one on the longest chain (the kernel fuzz smoke
    with its three guests) taken. A part whose dependency failed or was
    skipped is skipped."""

    def __init__(self, table, budget):
        check_table(table)
        self.budget = budget
        self.parts = {p.name: p for p in table}
        chains = chain_seconds(table)
        self.order = sorted(table, key=lambda p: -chains[p.name])
        self.waiting = [p.name for p in self.order]
        self.running = set()
        self.state = {}  # name: "passed", "failed", "skipped"
        self.peak = 0

    def used(self):
        cpus = sum(clamp(self.parts[n], self.budget)[0] for n in self.running)
        mem = sum(clamp(self.parts[n], self.budget)[1] for n in self.running)
        return cpus, mem

    def skip_broken(self):
        """Parts that can no longer run: a dependency failed or was skipped."""
        skipped = []
        changed = True
        while changed:
            changed = False
            for name in list(self.waiting):
                if any(self.state.get(d) in ("failed", "skipped") for d in self.parts[name].deps):
                    self.waiting.remove(name)
                    self.state[name] = "skipped"
                    skipped.append(name)
                    changed = True
        return skipped

    def startable(self):
        """The parts to start now, taken out of the waiting list."""
        start = []
        cpus, mem = self.used()
        lanes = {self.parts[n].lane for n in self.running if self.parts[n].lane}
        for name in list(self.waiting):
            part = self.parts[name]
            if any(self.state.get(d) != "passed" for d in part.deps):
                continue
            if part.lane and part.lane in lanes:
                continue
            need_cpus, need_mem = clamp(part, self.budget)
            if cpus + need_cpus > self.budget.cpus or mem + need_mem > self.budget.mem_mb:
                break
            cpus += need_cpus
            mem += need_mem
            if part.lane:
                lanes.add(part.lane)
            self.waiting.remove(name)
            self.running.add(name)
            start.append(part)
        self.peak = max(self.peak, len(self.running))
        return start

    def waiting_reasons(self):
        """Why each waiting part waits, grouped: reason to part names."""
        lanes = {self.parts[n].lane: n for n in self.running if self.parts[n].lane}
        reasons = {}
        for name in self.waiting:
            part = self.parts[name]
            pending = [d for d in part.deps if self.state.get(d) != "passed"]
            if pending:
                reason = "for " + ", ".join(sorted(pending))
            elif part.lane and part.lane in lanes:
                reason = "for the lane {} ({} holds it)".format(part.lane, lanes[part.lane])
            else:
                cpus, mem = clamp(part, self.budget)
                reason = "for room ({} CPUs, {:.1f} GB)".format(cpus, mem / 1024)
            reasons.setdefault(reason, []).append(name)
        return reasons

    def finished(self, name, passed):
        self.running.discard(name)
        self.state[name] = "passed" if passed else "failed"

    def done(self):
        return not self.waiting and not self.running


@dataclasses.dataclass
class Result:
    name: str
    state: str  # passed, failed, skipped
    passed: int = 0
    failed: int = 0
    seconds: float = 0.0
    counted: bool = True


def duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return "{}s".format(seconds)
    return "{}m{:02d}s".format(seconds // 60, seconds % 60)


def finish_line(result):
    if result.state == "skipped":
        return "test: {:<22} skipped (a part it needs failed)".format(result.name)
    word = "ok" if result.state == "passed" else "FAILED"
    numbers = "{} passed, {} failed".format(result.passed, result.failed) if result.counted else result.state
    return "test: {:<22} {:<6} {:<26} {}".format(result.name, word, numbers, duration(result.seconds))


def summary_table(results):
    rows = ["test: {:<22} {:<8} {:>7} {:>7} {:>8}".format("part", "result", "passed", "failed", "time")]
    for r in results:
        if r.state == "skipped":
            rows.append("test: {:<22} {:<8} {:>7} {:>7} {:>8}".format(r.name, "skipped", "-", "-", "-"))
            continue
        passed, failed = (r.passed, r.failed) if r.counted else ("-", "-")
        rows.append(
            "test: {:<22} {:<8} {:>7} {:>7} {:>8}".format(r.name, r.state, passed, failed, duration(r.seconds))
        )
    return rows


def closing_line(passed, failed):
    return "{} passed, {} failed".format(passed, failed)


def tail(text, lines=TAIL_LINES):
    return text.splitlines()[-lines:]


def say(*lines):
    for line in lines:
        print(line, flush=True)


class Run:
    """The parts' processes: each in a session of its own, so that an
    interrupt ends exactly the parts this run started, and their children."""

    def __init__(self, root, table, budget, logs):
        self.root = root
        self.logs = logs
        self.budget = budget
        self.scheduler = Scheduler(table, budget)
        self.procs = {}  # name: (Popen, start time, log file)
        self.results = {}

    def command(self, part):
        jobs = str(clamp(part, self.budget)[0] or 1)
        return [arg.replace("{root}", self.root).replace("{jobs}", jobs) for arg in part.command]

    def start(self, part):
        path = os.path.join(self.logs, part.name + ".log")
        log = open(path, "wb")
        env = dict(os.environ)
        # A part's own make gets no jobserver of the make that started us.
        for var in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
            env.pop(var, None)
        # {jobs} in a value, as in the command: the part's CPUs on this budget.
        jobs = str(clamp(part, self.budget)[0] or 1)
        env.update({k: v.replace("{jobs}", jobs) for k, v in part.env.items()})
        proc = subprocess.Popen(
            self.command(part),
            cwd=self.root,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self.procs[part.name] = (proc, time.monotonic(), log)

    def end(self, name, status):
        proc, started, log = self.procs.pop(name)
        log.close()
        part = self.scheduler.parts[name]
        with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
            text = f.read()
        passed, failed = count(part.count, text)
        ok = status == 0 and failed == 0
        result = Result(
            name,
            "passed" if ok else "failed",
            passed,
            failed,
            time.monotonic() - started,
            counted=part.count != parts_table.COUNT_VERDICT,
        )
        self.results[name] = result
        self.scheduler.finished(name, ok)
        say(finish_line(result))
        if not ok:
            say(*["  | " + line for line in tail(text)])
            say("  (whole log: {})".format(os.path.relpath(os.path.join(self.logs, name + ".log"), self.root)))

    def stop_all(self):
        for proc, _, _ in self.procs.values():
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def heartbeat(self, started):
        running = sorted(self.scheduler.running)
        say("test: {} in: running {}".format(duration(time.monotonic() - started), ", ".join(running) or "nothing"))
        for reason, names in sorted(self.scheduler.waiting_reasons().items()):
            say("test:   waiting {}: {}".format(reason, " ".join(names)))

    def go(self):
        started = time.monotonic()
        beat = started
        while not self.scheduler.done():
            for name in self.scheduler.skip_broken():
                counted = self.scheduler.parts[name].count != parts_table.COUNT_VERDICT
                self.results[name] = Result(name, "skipped", counted=counted)
                say(finish_line(self.results[name]))
            for part in self.scheduler.startable():
                self.start(part)
            if self.scheduler.done():
                continue
            if not self.procs:
                raise RuntimeError("nothing runs and nothing can start: " + " ".join(self.scheduler.waiting))
            time.sleep(0.5)
            for name, (proc, _, _) in list(self.procs.items()):
                status = proc.poll()
                if status is not None:
                    self.end(name, status)
            if time.monotonic() - beat >= HEARTBEAT_SECONDS and self.procs:
                beat = time.monotonic()
                self.heartbeat(started)
        return time.monotonic() - started


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    logs = os.path.join(root, "build", "test-logs")
    os.makedirs(logs, exist_ok=True)
    say("test: installing what is missing (scripts/install-deps.sh)")
    if subprocess.run([os.path.join(root, "scripts/install-deps.sh")], check=False).returncode != 0:
        say("test: installing dependencies failed")
        return 1

    try:
        budget = machine_budget()
    except ValueError as e:
        say("test: {}".format(e))
        return 2
    cached = {k for k in parts_table.KERNELS if parts_table.kernel_cached(root, k)}
    if parts_table.dkms_root_cached(root):
        cached.add("dkms-root")
    whole = parts_table.parts(budget.cpus, cached)
    try:
        plan.check_tiers(whole)
        table, intro = choose_parts(whole, budget, os.environ)
    except ValueError as e:
        say("test: {}".format(e))
        return 2
    to_build = sorted(k for k in parts_table.KERNELS if k not in cached and "kernel-" + k in {p.name for p in table})
    say(
        "test: {} parts, at most {} CPUs and {:.1f} GB at once ({}; {:.1f} GB available); load average {:.1f}".format(
            len(table),
            budget.cpus,
            budget.mem_mb / 1024,
            "TEST_JOBS" if os.environ.get("TEST_JOBS") else "{} CPUs this process may use".format(len(os.sched_getaffinity(0))),
            mem_available_kb() / 1024 / 1024,
            os.getloadavg()[0],
        )
    )
    if to_build:
        say("test: kernels to build first (then cached): " + " ".join(to_build))
    say(*intro)
    say("test: logs in build/test-logs/; one line as each part ends")

    tier = os.environ.get("TEST_TIER") or plan.QUICK
    after = []
    if tier == plan.QUICK and not os.environ.get("TEST_PARTS"):
        after = [test_all_adds(whole, budget)]
    return run_parts(root, table, budget, logs, plan.estimate(table, budget), after)


def choose_parts(whole, budget, env):
    """The parts this run takes, and the lines that say which and why."""
    wanted = [n for n in env.get("TEST_PARTS", "").split(",") if n]
    if wanted:
        try:
            table = select(whole, wanted)
        except ValueError as e:
            raise ValueError("TEST_PARTS: {}".format(e)) from None
        return table, ["test: TEST_PARTS: {} and what they need".format(" ".join(wanted))]
    tier = env.get("TEST_TIER") or plan.QUICK
    table = plan.tier_parts(whole, tier)
    if tier == plan.REST and env.get("TEST_SECONDS_LEFT"):
        left = float(env["TEST_SECONDS_LEFT"])
        rotate = int(env.get("TEST_ROTATE") or "0", 16)
        lines, names, _ = plan.plan_lines(whole, budget, left, rotate)
        return plan.needed(whole, names), lines
    words = {
        plan.QUICK: "quick: every part that needs no kernel build of ours (make test-all runs them all)",
        plan.FULL: "full: every part",
        plan.REST: "rest: the full tier's parts that the quick one lacks, with what they need",
    }
    return table, ["test: tier " + words[tier]]


def test_all_adds(whole, budget):
    """One line: what make test-all runs beyond the quick tier."""
    groups = plan.shards(whole)
    rest = plan.tier_parts(whole, plan.REST)
    kernels = sorted({k for name in groups for k in name.split("+") if k in parts_table.KERNELS and parts_table.shape(k) != "debian"})
    return (
        "test: make test-all adds {} parts: our kernels {} built from Debian's source with their guests, "
        "boots, benches and build forms, the DKMS upgrade test with its root, the kernel fuzz smoke "
        "(estimate {} here, with what the cache holds)".format(
            sum(1 for p in whole if p.tier != plan.QUICK), ", ".join(kernels), plan.minutes(plan.estimate(rest, budget))
        )
    )


def machine_budget():
    """The budget of this machine, as this process sees it."""
    return pick_budget(len(os.sched_getaffinity(0)), mem_available_kb(), os.environ.get("TEST_JOBS"))


def run_parts(root, table, budget, logs, estimated=None, after=()):
    """Runs the parts, prints a line as each ends, then the table, the
    lines of after and the closing line; returns the exit status."""
    run = Run(root, table, budget, logs)

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupted)
    try:
        wall = run.go()
    except KeyboardInterrupt:
        run.stop_all()
        say("test: interrupted")
        return 130
    finally:
        signal.signal(signal.SIGTERM, previous)
    results = [run.results[p.name] for p in table if p.name in run.results]
    say(
        "test: all parts in {}{} (at most {} at once); load average {:.1f}".format(
            duration(wall),
            ", estimate {}".format(duration(estimated)) if estimated is not None else "",
            run.scheduler.peak,
            os.getloadavg()[0],
        )
    )
    say(*summary_table(results))
    passed, failed, added = totals(results, {p.name: p.group for p in table})
    if added:
        say("test: one failure each for what failed without a FAIL line: " + ", ".join(added))
    say(*after)
    say(closing_line(passed, failed))
    return 0 if all(r.state == "passed" for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
