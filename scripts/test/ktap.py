#!/usr/bin/env python3
"""KTAP version 1 (the kernel's Documentation/dev-tools/ktap.rst) for our
test reports: read a report's tree of tests, let the kernel's own parser
(tools/testing/kunit/kunit.py parse) read it too, and compare the two.

    ktap.py device CONSOLE --kunit DIR --test-log CONSOLE [--skips A|B|...]
        A device boot (platform/linux/guest/device-init): the runner's
        report in CONSOLE must end with its totals, kunit.py parse must read
        it without an error and count what the runner counts, and its
        sensorevent-test must have run the checks of the test boot's
        sensorevent-test (CONSOLE of that boot): the same ones, or, with
        --skips, the ones this device allows, skipping each group or check
        for one of the reasons given. One PASS or FAIL line per check.
    ktap.py guest CONSOLE NAME [NUMBER]
        The KTAP report of a guest boot's PASS and FAIL lines: each program
        a test, its checks grouped by their prefix ("load: ..."); with
        NUMBER, as the subtest NUMBER of a report of several boots.
    ktap.py parse FILE --kunit DIR
        kunit.py parse's counts of FILE and our own, side by side.
"""

import argparse
import dataclasses
import os
import re
import subprocess
import sys

VERSION_LINE = "KTAP version 1"
RESULT = re.compile(r"^(?P<indent> *)(?P<ok>ok|not ok) (?P<number>[0-9]+) (?:- )?(?P<name>[^#]*?) *(?:# (?P<directive>.*))?$")
TOTALS = re.compile(r"^# Totals: pass:([0-9]+) fail:([0-9]+) xfail:[0-9]+ xpass:[0-9]+ skip:([0-9]+) error:[0-9]+$")
KUNIT_SUMMARY = re.compile(r"Testing complete\. Ran ([0-9]+) tests?(?::\s*(.*))?$")
CHECK = re.compile(r"^(PASS|FAIL) (.*)$")
RUNNER_EXIT = "device: run_tests.sh exited with status "
PROGRAM_END = re.compile(r"^guest: ([a-z0-9-]+) exited with status [0-9]+$")


@dataclasses.dataclass
class Test:
    name: str
    ok: bool
    skip: str = None  # the reason, when skipped
    children: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Counts:
    passed: int = 0
    failed: int = 0
    skipped: int = 0

    def __str__(self):
        return "{} passed, {} failed, {} skipped".format(self.passed, self.failed, self.skipped)


def document(lines):
    """The lines of the first KTAP report: from its version line on."""
    lines = [line.rstrip("\r\n") for line in lines]
    for i, line in enumerate(lines):
        if line == VERSION_LINE:
            return lines[i:]
    return []


def tree(lines):
    """The top-level tests of a report; a result line takes as its subtests
    the results above it that are indented deeper."""
    pending = {}
    for line in document(lines):
        match = RESULT.match(line)
        if not match:
            continue
        depth = len(match["indent"])
        children = []
        deeper = sorted(d for d in pending if d > depth)
        if deeper:
            children = pending[deeper[0]]
            for d in deeper:
                del pending[d]
        directive = match["directive"] or ""
        skip = directive[len("SKIP") :].strip() if directive.startswith("SKIP") else None
        pending.setdefault(depth, []).append(Test(match["name"], match["ok"] == "ok", skip, children))
    return pending.get(min(pending), []) if pending else []


def leaves(tests):
    for test in tests:
        if test.children:
            yield from leaves(test.children)
        else:
            yield test


def count(tests):
    counts = Counts()
    for leaf in leaves(tests):
        if leaf.skip is not None:
            counts.skipped += 1
        elif leaf.ok:
            counts.passed += 1
        else:
            counts.failed += 1
    return counts


def totals(lines):
    """The runner's own count: the top-level totals line, None if missing."""
    found = None
    for line in document(lines):
        match = TOTALS.match(line)
        if match:
            found = Counts(*(int(g) for g in match.groups()))
    return found


def kunit_parse(kunit_dir, lines):
    """(counts, errors, output) of kunit.py parse on the report."""
    done = subprocess.run(
        [sys.executable, os.path.join(kunit_dir, "kunit.py"), "parse"],
        input="\n".join(document(lines)) + "\n",
        capture_output=True,
        text=True,
        check=False,
    )
    output = done.stdout + done.stderr
    errors = [line for line in output.splitlines() if "[ERROR]" in line]
    counts = None
    for line in output.splitlines():
        match = KUNIT_SUMMARY.search(line)
        if match:
            numbers = dict(
                (key.strip(), int(value)) for key, value in re.findall(r"([a-z]+): ([0-9]+)", match[2] or "")
            )
            counts = Counts(numbers.get("passed", 0), numbers.get("failed", 0) + numbers.get("crashed", 0),
                            numbers.get("skipped", 0))
            errors += ["{} errors".format(numbers["errors"])] if numbers.get("errors") else []
    if counts is None:
        errors.append("no summary line (exit status {})".format(done.returncode))
    return counts, errors, output


def guest_checks(lines, program="sensorevent-test"):
    """The PASS and FAIL lines of the first run of program in a guest
    boot's console: (name, passed) in order."""
    checks = []
    for line in lines:
        line = line.rstrip("\r\n")
        end = PROGRAM_END.match(line)
        if end:
            if end[1] == program:
                return checks
            checks = []
            continue
        match = CHECK.match(line)
        if match:
            checks.append((check_name(match[1], match[2]), match[1] == "PASS"))
    return []


def program(tests, name):
    for test in tests:
        if test.name == name:
            return test
    return None


def nested(report, name, number, ok):
    """A report as the subtest number of a larger one."""
    lines = ["  " + report[0], "  # Subtest: " + name] + ["  " + line for line in report[1:]]
    return lines + ["{} {} {}".format("ok" if ok else "not ok", number, name)]


def check_device(console, kunit_dir, test_console, skips, number=None, name="device"):
    """The checks of one device boot; True when all passed. The runner's
    report is shown first, as it is or (number) as that subtest, passed
    only when every check of it passed; then kunit.py's summary and one
    PASS or FAIL line per check."""
    lines = open(console, errors="replace").read().splitlines()
    # The runner's lines: up to device-init's line of its exit status.
    report = document(lines)
    ends = [i for i, line in enumerate(report) if line.startswith(RUNNER_EXIT)]
    report = report[: ends[0]] if ends else report
    said = []

    def say(ok, what):
        said.append("{} {}".format("PASS" if ok else "FAIL", what))
        return ok

    def finish():
        passed = all(results)
        if number is None or not report:
            print("\n".join(report))
        else:
            print("\n".join(nested(report, name, number, passed)))
        print("\n".join(said))
        return passed

    tests = tree(report)
    ours = count(tests)
    runner = totals(report)
    status = [line for line in lines if line.startswith(RUNNER_EXIT)]
    status = status[-1].rsplit(" ", 1)[1] if status else "none"
    results = []
    results.append(
        say(
            runner is not None and status == "0",
            "device: the runner reported its totals and exited with 0 (exit status {}, totals {})".format(status, runner),
        )
    )
    kunit, errors, output = kunit_parse(kunit_dir, report)
    said.extend("kunit.py parse: " + line for line in output.splitlines() if "Testing complete" in line or "[ERROR]" in line)
    results.append(
        say(
            not errors and kunit == ours == runner,
            "device: kunit.py parse reads the report without an error and counts as the runner does"
            " (kunit.py: {}; runner: {}; these results: {}{})".format(
                kunit, runner, ours, "; " + ", ".join(errors) if errors else ""
            ),
        )
    )
    results.append(
        say(
            len(report) > 0 and report[1:2] == ["1..{}".format(len(tests))],
            "device: the report opens with its version line and the plan of its {} tests".format(len(tests)),
        )
    )

    # The device's sensorevent-test against the test boot's.
    expected = guest_checks(open(test_console, errors="replace").read().splitlines()) if os.path.exists(test_console) else []
    device = program(tests, "sensorevent-test")
    ran = [leaf.name for leaf in leaves(device.children) if leaf.skip is None] if device else []
    guest_names = [name for name, _ in expected]
    if not skips:
        same = sorted(ran) == sorted(guest_names) and len(ran) > 0
        missing = sorted(set(guest_names) - set(ran))
        extra = sorted(set(ran) - set(guest_names))
        results.append(
            say(
                same,
                "device: sensorevent-test ran the {} checks of the test boot's sensorevent-test, no more, no fewer"
                " ({} here{}{})".format(
                    len(guest_names),
                    len(ran),
                    "; not here: " + ", ".join(missing[:5]) if missing else "",
                    "; only here: " + ", ".join(extra[:5]) if extra else "",
                ),
            )
        )
        return finish()

    # A device that lacks something: what ran is among the test boot's
    # checks (or a form of one that only a device without the second node
    # has), and each skip gives one of the expected reasons.
    one_node = {"load: one probe, then the driver registered"}
    extra = sorted(set(ran) - set(guest_names) - one_node)
    results.append(
        say(
            len(ran) > 0 and not extra and len(expected) > 0,
            "device: the {} checks sensorevent-test ran here are among the test boot's {}{}".format(
                len(ran), len(guest_names), "; not there: " + ", ".join(extra[:5]) if extra else ""
            ),
        )
    )
    skipped = [leaf for leaf in leaves(tests) if leaf.skip is not None]
    for reason in skips:
        hits = [leaf.name for leaf in skipped if reason in leaf.skip]
        results.append(
            say(hits != [], "device: skipped for {!r}: {}".format(reason, ", ".join(hits) if hits else "nothing"))
        )
    unexplained = [leaf.name + " (" + leaf.skip + ")" for leaf in skipped if not any(r in leaf.skip for r in skips)]
    results.append(
        say(
            not unexplained,
            "device: every skip has one of the expected reasons{}".format(
                "; not: " + ", ".join(unexplained) if unexplained else ""
            ),
        )
    )
    return finish()


def check_name(verdict, text):
    """The name of a check from its line's text: all of a PASS line; of
    "FAIL group: name: why" the part before the reason."""
    if verdict == "PASS":
        return text
    fields = text.split(": ")
    return ": ".join(fields[:2]) if len(fields) > 2 else text


def guest_report(lines, name, number=None):
    """A guest boot's PASS and FAIL lines as KTAP: one test per program
    (the lines before its "exited with status" line; the rest, the boot's
    own checks, as "guest"), its checks grouped by their prefix; with
    number, as that subtest of a report of several boots."""
    programs = []
    checks = []
    for line in lines:
        line = line.rstrip("\r\n")
        end = PROGRAM_END.match(line)
        if end:
            programs.append((end[1], checks))
            checks = []
            continue
        match = CHECK.match(line)
        if match:
            text = match[2]
            leaf = check_name(match[1], text)
            group = leaf.split(": ", 1)[0] if ": " in leaf else "checks"
            checks.append((group, leaf, match[1] == "PASS", text))
    if checks:
        programs.append(("guest", checks))

    out = []

    def result(indent, ok, number, name):
        out.append("{}{} {} {}".format(" " * indent, "ok" if ok else "not ok", number, name.replace("#", "*")))

    top = 2 if number is not None else 0
    out.append(" " * top + VERSION_LINE)
    if number is not None:
        out.append(" " * top + "# Subtest: " + name)
    out.append(" " * top + "1..{}".format(len(programs)))
    every = bool(programs)
    for i, (prog, checks) in enumerate(programs, 1):
        groups = []
        for group, leaf, ok, text in checks:
            if not groups or groups[-1][0] != group:
                groups.append((group, []))
            groups[-1][1].append((leaf, ok, text))
        if not groups:
            result(top, False, i, prog + " # no check ran")
            every = False
            continue
        out.append(" " * (top + 2) + VERSION_LINE)
        out.append(" " * (top + 2) + "# Subtest: " + prog)
        out.append(" " * (top + 2) + "1..{}".format(len(groups)))
        prog_ok = True
        for j, (group, items) in enumerate(groups, 1):
            out.append(" " * (top + 4) + VERSION_LINE)
            out.append(" " * (top + 4) + "# Subtest: " + group.replace("#", "*"))
            out.append(" " * (top + 4) + "1..{}".format(len(items)))
            for k, (leaf, ok, text) in enumerate(items, 1):
                if not ok:
                    out.append(" " * (top + 4) + "# FAIL " + text)
                result(top + 4, ok, k, leaf)
            group_ok = all(ok for _, ok, _ in items)
            prog_ok = prog_ok and group_ok
            result(top + 2, group_ok, j, group)
        result(top, prog_ok, i, prog)
        every = every and prog_ok
    if number is not None:
        result(0, every, number, name)
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    device = sub.add_parser("device")
    device.add_argument("console")
    device.add_argument("--kunit", required=True)
    device.add_argument("--test-log", required=True)
    device.add_argument("--skips", default="")
    device.add_argument("--number", type=int)
    device.add_argument("--name", default="device")
    guest = sub.add_parser("guest")
    guest.add_argument("console")
    guest.add_argument("name")
    guest.add_argument("number", nargs="?", type=int)
    parse = sub.add_parser("parse")
    parse.add_argument("file")
    parse.add_argument("--kunit", required=True)
    args = parser.parse_args(argv)
    if args.command == "device":
        skips = [s for s in args.skips.split("|") if s]
        return 0 if check_device(args.console, args.kunit, args.test_log, skips, args.number, args.name) else 1
    if args.command == "guest":
        lines = open(args.console, errors="replace").read().splitlines()
        print("\n".join(guest_report(lines, args.name, args.number)))
        return 0
    lines = open(args.file, errors="replace").read().splitlines()
    kunit, errors, _ = kunit_parse(args.kunit, lines)
    print("kunit.py parse: {}{}".format(kunit, "; " + ", ".join(errors) if errors else ""))
    print("these results:  {}".format(count(tree(lines))))
    print("its totals:     {}".format(totals(lines)))
    return 0 if not errors and kunit == count(tree(lines)) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
