#!/usr/bin/env python3
"""The kernel fuzzer's reading of its guests' console logs, and its summaries.

scripts/fuzz/kernel-fuzz.sh starts the guests; this reads what they left
in the run's folder (RUN): each guest's console log NAME.log, QEMU's exit
status NAME.status and, for a guest that did not finish, the input it was
running (NAME.last-input). It tells how each guest ended (its verdict),
keeps the new inputs in the corpus and the findings with their logs, and
prints the run's summary. The guests' lines (platform/linux/guest/modes/
kfuzz.sh):

    kfuzz-file corpus|finding NAME HEX   a new input, or a crash, hang or
                                         leak input (libFuzzer names a
                                         corpus input by its SHA-1)
    kfuzz-cov SECTION OFFSET             a module coverage site reached
    kfuzz-core LINE                      a report wholly in the core kernel
    kfuzz-stat NAME VALUE                libFuzzer's final figures
    kfuzz-log LINE                       libFuzzer's log, between
                                         "kfuzz-log begin" and "kfuzz-log end"
    kfuzz: done                          the guest finished its run

Usage: kfuzz_logs.py verdict LOG [STATUS]
       kfuzz_logs.py round RUN ROUND JOBS SECONDS CORPUS FINDINGS
       kfuzz_logs.py summary RUN JOBS SECONDS_OF_THE_RUN SITES [LINES_KO]
       kfuzz_logs.py smoke RUN RUNS FINDINGS SITES [LINES_KO]
       kfuzz_logs.py replay RUN SITES [LINES_KO]
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# The kernel's reports on the console (errors and worse reach it; the
# driver's own lines do not).
REPORT = re.compile(
    r"BUG:|WARNING:|UBSAN:|Unable to handle kernel|Internal error|Kernel panic|kernel BUG at"
    r"|INFO: task .* blocked|soft lockup|CFI failure|possible circular locking"
)
OOPS = re.compile(r"Unable to handle kernel|Internal error|kernel BUG at")
TIMESTAMP = re.compile(r"^\[ *[0-9.]*\] ")
FILE_LINE = re.compile(r"^kfuzz-file (corpus|finding) ([^ ]+) ([0-9a-f]*)$")
SHA1_NAME = re.compile(r"^[0-9a-f]{40}$")
LIBFUZZER_ERROR = re.compile(r"^==[0-9]+== ERROR: libFuzzer: ")
SIGNAL_LINE = re.compile(r"^kfuzz: signal [0-9]+ ")
SIGNAL_PARTS = re.compile(r"^kfuzz: signal ([0-9]*) \(code (-?[0-9]*)\) at address ([0-9a-fx]*), pc ([0-9a-fx]*)$")
EXIT_LINE = re.compile(r"^kfuzz: the fuzzer exited with status ([0-9]*)$")
DONE = "kfuzz: done"
# A guest the user stopped (Ctrl-C, SIGTERM): the status kernel-fuzz.sh
# records for it.
INTERRUPTED = "interrupted"

# The classes of a verdict that the kernel or an unfinished guest made.
KERNEL_CLASSES = ("panic", "unfinished", "hang", "kernel-report", "slow-input", "unload", "leak")

# The module's entries, each of which the smoke's coverage must show.
ESCAPER = "log_escape::escape("
ENTRIES = [
    "init_module",
    "cleanup_module",
    "sensorevent_probe",
    "sensorevent_remove",
    "event_write",
    "event_read",
    "event_ioctl",
    "kglue_compat_ioctl",
    "sensorevent_notifier_call",
]


def say(text):
    print("kernel-fuzz: " + text, flush=True)


def read_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().replace("\r", "").splitlines()
    except FileNotFoundError:
        return []


def read_text(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


def untimed(line):
    return TIMESTAMP.sub("", line, count=1)


def fuzzer_log(lines):
    """libFuzzer's log, as the guest printed it between its kfuzz-log lines."""
    out, inside = [], False
    for line in lines:
        if not inside:
            if line == "kfuzz-log begin":
                inside = True
            continue
        if line == "kfuzz-log end":
            inside = False
        elif line.startswith("kfuzz-log "):
            out.append(line[len("kfuzz-log ") :])
    return out


def console_reports(lines):
    """The console's kernel reports, without the fuzzer's own lines and the
    reports test_ubsan makes on purpose."""
    out, on_purpose = [], False
    for line in lines:
        if line.startswith("kfuzz-"):
            continue
        if on_purpose:
            if "kfuzz: test_ubsan reports on purpose: end" in line:
                on_purpose = False
            continue
        if "kfuzz: test_ubsan reports on purpose: begin" in line:
            on_purpose = True
            continue
        if REPORT.search(line):
            out.append(line)
    return out


def stat_of(lines, name):
    """The last value of libFuzzer's figure NAME, or ""."""
    value = ""
    prefix = "kfuzz-stat " + name + " "
    for line in lines:
        if line.startswith(prefix):
            value = line[len(prefix) :]
    return value


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "SIGunknown"


def first(lines, pattern):
    return next((line for line in lines if re.search(pattern, line)), "")


def verdict(lines, status=""):
    """How one guest ended: one line "CLASS: what", from its console log and
    QEMU's exit status under timeout (124: the time ran out; "boot": it had
    not booted to the fuzzer in its time; "interrupted": the user stopped
    the run). The CLASS, first that applies:
      panic           the kernel panicked and the guest died
      interrupted     the user stopped the run before the guest finished
      unfinished      the guest did not finish: it did not boot to the
                      fuzzer, the time ran out, or QEMU stopped, before the
                      fuzzer's run was over
      hang            a call of the fuzzer never returned (the guest gave up)
      kernel-report   the kernel reported (KASAN, lockdep, UBSAN, WARN, BUG,
                      kCFI...) with a frame or the task of ours, or its oops
                      killed the fuzzer
      harness-signal  the fuzzer died of a signal (libFuzzer's "deadly
                      signal", or its exit status) with no kernel report:
                      the harness's own death, not the kernel's
      slow-input      one input ran over libFuzzer's time limit
      harness-exit    the fuzzer stopped by itself (its own error, out of memory)
      unload          unloading the modules failed or made the kernel report
      leak            kmemleak found objects once the modules were unloaded
      clean           none of these"""
    flog = fuzzer_log(lines)
    line = first(lines, r"Kernel panic - not syncing")
    if line:
        return "panic: " + untimed(line)
    if DONE not in lines:
        reports = console_reports(lines)
        last = untimed(reports[-1]) if reports else ""
        shown = status or "unknown"
        if status == INTERRUPTED:
            text = "interrupted: the run was stopped (Ctrl-C or SIGTERM) before the guest finished"
        elif status == "boot":
            text = "unfinished: the guest did not boot to the fuzzer within its time (stopped by the host)"
        elif not any(re.match(r"^kfuzz: [a-z]+ started$", l) for l in lines):
            text = f"unfinished: the guest ended before the fuzzer started (QEMU status {shown})"
        elif status == "124":
            text = "unfinished: the guest did not finish within its time (timeout)"
        else:
            text = f"unfinished: the guest stopped before the run was over (QEMU status {shown})"
        return text + (f"; last kernel report: {last}" if last else "; no kernel report")
    line = first(lines, r"^kfuzz: the fuzzer is stuck in the kernel")
    if line:
        return "hang: " + line[len("kfuzz: ") :]
    for i, l in enumerate(flog):
        if l.startswith("kfuzz: kernel report"):
            if i + 1 < len(flog) and flog[i + 1]:
                return "kernel-report: " + flog[i + 1]
            break
    exits = [m.group(1) for m in map(EXIT_LINE.match, lines) if m]
    exit_status = exits[-1] if exits else ""
    code = int(exit_status) if exit_status else 0
    # An oops in one of its calls kills the fuzzer (exit status 128 + 11)
    # with no word of libFuzzer's: the console has the kernel's report.
    line = first(console_reports(lines), OOPS.pattern)
    if line and code != 0:
        return f"kernel-report: the kernel's oops ended the fuzzer (status {exit_status}): {untimed(line)}"
    if any(re.match(r"^==[0-9]+== ERROR: libFuzzer: deadly signal", l) for l in flog):
        signals = [l for l in flog if SIGNAL_LINE.match(l)]
        parts = SIGNAL_PARTS.match(signals[-1]) if signals else None
        if parts:
            number = int(parts.group(1))
            what = f"code {parts.group(2)}, address {parts.group(3)}, pc {parts.group(4)}"
        else:
            number = code - 128 if code > 128 else 0
            what = "the signal not named"
        # The harness's last word before it died, when it said why.
        why = ""
        at = next((i for i, l in enumerate(flog) if SIGNAL_LINE.match(l)), None)
        if at:
            before = flog[at - 1]
            if before.startswith("kfuzz: ") and not before.startswith("kfuzz: signal "):
                why = f" ({before[len('kfuzz: '):]})"
        return (
            f"harness-signal: the fuzzer died of signal {number} ({signal_name(number)}, {what}), libFuzzer's deadly "
            f"signal, no kernel report: the harness's own death, not the kernel's{why}"
        )
    if code > 128:
        number = code - 128
        return (
            f"harness-signal: the fuzzer was killed by signal {number} ({signal_name(number)}) without a word of "
            "libFuzzer's, no kernel report: the harness's own death, not the kernel's"
        )
    line = first(flog, r"^==[0-9]+== ERROR: libFuzzer: timeout after")
    if line:
        return "slow-input: " + re.sub(r"^==[0-9]*== ERROR: ", "", line)
    if code != 0:
        errors = [LIBFUZZER_ERROR.sub("libFuzzer: ", l) for l in flog if LIBFUZZER_ERROR.match(l)]
        words = [l for l in flog if l.startswith("kfuzz: ")]
        said = errors[-1] if errors else (words[-1] if words else "")
        return f"harness-exit: the fuzzer stopped with status {exit_status}: {said or 'no word why'}"
    line = first(lines, r"^kfuzz: unload: ")
    if line:
        return "unload: " + line[len("kfuzz: unload: ") :]
    line = first(lines, r"^kfuzz: kmemleak: [0-9]")
    if line:
        return "leak: " + line[len("kfuzz: kmemleak: ") :]
    return f"clean: {stat_of(lines, 'number_of_executed_units')} inputs"


def input_files(lines):
    """The inputs a guest printed: (kind, name, bytes) for each line whose
    bytes are whole. A corpus input printed while the fuzzer ran may be cut
    by a kernel line on the console: one whose name is a SHA-1 must match
    its bytes."""
    out = []
    for line in lines:
        m = FILE_LINE.match(line)
        if not m or len(m.group(3)) % 2:
            continue
        data = bytes.fromhex(m.group(3))
        if SHA1_NAME.match(m.group(2)) and hashlib.sha1(data).hexdigest() != m.group(2):
            continue
        out.append((m.group(1), m.group(2), data))
    return out


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def append(path, lines):
    with open(path, "a") as f:
        for line in lines:
            f.write(line + "\n")


def finding_dir(findings, name, what):
    path = os.path.join(findings, f"{time.strftime('%Y%m%d-%H%M%S')}-{name}-{what}")
    os.makedirs(path, exist_ok=True)
    return path


def collect(run, name, keep, findings):
    """What one guest brought back: its new inputs into KEEP (the corpus,
    for a run), its findings with their logs into FINDINGS (each listed in
    RUN/findings), its coverage into RUN/coverage, its reports wholly in the
    core kernel into RUN/core-reports, its verdict into RUN/NAME.verdict.
    Returns the number of findings."""
    log = os.path.join(run, name + ".log")
    lines = read_lines(log)
    status = read_text(os.path.join(run, name + ".status"))
    line = verdict(lines, status)
    write(os.path.join(run, name + ".verdict"), line + "\n")
    os.makedirs(findings, exist_ok=True)
    os.makedirs(keep, exist_ok=True)
    found = 0
    for kind, file, data in input_files(lines):
        if kind == "corpus":
            path = os.path.join(keep, file)
            if not os.path.exists(path):
                write(path, data)
        else:
            where = finding_dir(findings, name, file)
            write(os.path.join(where, "input"), data)
            append(os.path.join(where, "fuzzer.log"), fuzzer_log(lines))
            shutil.copy(log, os.path.join(where, "console.log"))
            write(os.path.join(where, "verdict"), line + "\n")
            append(os.path.join(run, "findings"), [where])
            found += 1
    append(os.path.join(run, "coverage"), [l.split(" ", 1)[1] for l in lines if l.startswith("kfuzz-cov ")])
    append(os.path.join(run, "core-reports"), [name + ": " + l[len("kfuzz-core ") :] for l in lines if l.startswith("kfuzz-core ")])
    # A guest that died (the console is all there is, and the input it was
    # running, from its memory), or a report while the modules were
    # unloaded (the run's inputs are in the corpus). A guest the user
    # stopped is no finding unless the kernel reported.
    died = DONE not in lines and (status != INTERRUPTED or console_reports(lines))
    unloaded = found == 0 and any(re.match(r"^kfuzz: (unload: |kmemleak: [0-9])", l) for l in lines)
    if died or unloaded:
        where = finding_dir(findings, name, "console")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(where, "console.log"))
        last = os.path.join(run, name + ".last-input")
        if os.path.exists(last):
            shutil.copy(last, os.path.join(where, "input"))
            if os.path.exists(last + ".txt"):
                shutil.copy(last + ".txt", os.path.join(where, "input.txt"))
        write(os.path.join(where, "verdict"), line + "\n")
        append(os.path.join(run, "findings"), [where])
        found += 1
    return found


def section_name(section):
    """A section as people read it: a function's own section
    (.text._ZN10log_escape6escapeEPcmPKc) with the function's C++ name."""
    if "._Z" not in section:
        return section
    head, tail = section.split("._Z", 1)
    try:
        done = subprocess.run(["llvm-cxxfilt-19", "_Z" + tail], stdout=subprocess.PIPE, text=True, check=False)
        name = done.stdout.strip() or "_Z" + tail
    except FileNotFoundError:
        name = "_Z" + tail
    return f"{head} {name}"


def source_line(lines_ko, section, offset, root):
    try:
        done = subprocess.run(
            ["aarch64-linux-gnu-addr2line", "-e", lines_ko, "-j", section, "-i", offset],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            check=False,
        )
    except FileNotFoundError:
        return ""
    line = (done.stdout.splitlines() or [""])[0]
    if not line or line.startswith("??:"):
        return ""
    return line[len(root) + 1 :] if line.startswith(root + "/") else line


def coverage_summary(reached_path, unreached_path, sites_path, lines_ko="", root=""):
    """Reached against all: "SECTION: reached of total" per section, the
    unreached sites by kind (plain, ubsan, warn), and the sites never
    reached written to UNREACHED_PATH with their function (and, with a -g
    copy of the module, their source line)."""
    reached = sorted(set(read_lines(reached_path)))
    write(reached_path, "".join(l + "\n" for l in reached))
    hit = {" ".join(l.split()[:2]) for l in reached}
    total, got, missed, unreached, n, every = {}, {}, {}, [], 0, 0
    for site in read_lines(sites_path):
        fields = site.split(None, 3)
        if len(fields) < 3:
            continue
        section, key = fields[0], " ".join(fields[:2])
        total[section] = total.get(section, 0) + 1
        every += 1
        if key in hit:
            got[section] = got.get(section, 0) + 1
            n += 1
        else:
            missed[fields[2]] = missed.get(fields[2], 0) + 1
            unreached.append(fields)
    for section, count in total.items():
        say(f"coverage {section_name(section)}: {got.get(section, 0)} of {count} sites")
    for kind, count in missed.items():
        say(f"unreached {'plain' if kind == '-' else kind} sites: {count}")
    say(f"coverage: {n} of {every} module sites reached")
    out = []
    for fields in unreached:
        if lines_ko and os.path.exists(lines_ko):
            section, offset, kind = fields[:3]
            fn = fields[3] if len(fields) > 3 else ""
            out.append(f"{section} {offset} {kind} {source_line(lines_ko, section, offset, root) or '?'} {fn}")
        else:
            out.append(" ".join(fields))
    write(unreached_path, "".join(l + "\n" for l in out))


def core_summary(run):
    """How many reports were wholly in the core kernel, and which."""
    pattern = re.compile(": (" + REPORT.pattern + ")")
    reports = [l for l in read_lines(os.path.join(run, "core-reports")) if pattern.search(l)]
    if not reports:
        say("no report wholly in the core kernel")
        return
    say(f"{len(reports)} reports wholly in the core kernel (no frame or task of ours), in {run}/core-reports:")
    counts = {}
    for line in reports:
        text = line.split(" ", 1)[1] if " " in line else ""
        counts[text] = counts.get(text, 0) + 1
    for text in sorted(counts):
        say(f"  {counts[text]:7d} {text}")


def verdict_summary(verdicts_path):
    """How the guests ended, by class; the deaths of the harness apart from
    the kernel's findings."""
    lines = read_lines(verdicts_path)
    classes = {}
    for line in lines:
        fields = line.split(" ", 2)
        if len(fields) > 1:
            c = fields[1].replace(":", "")
            classes[c] = classes.get(c, 0) + 1
    say("guests by how they ended: " + (", ".join(f"{classes[c]} {c}" for c in sorted(classes)) or "none"))
    harness = [l for l in lines if re.match(r"^[^ ]+ harness-", l)]
    kernel = [l for l in lines if re.match(r"^[^ ]+ (" + "|".join(KERNEL_CLASSES) + "):", l)]
    say(f"{len(harness)} guests ended by the harness's own death (no kernel report); {len(kernel)} by the kernel or a guest that did not finish")
    for line in harness:
        say("  " + line)


def report_findings(run, count):
    """The findings of this run (RUN/findings), each with its verdict:
    False when there are any."""
    if count == 0:
        say("no findings")
        return True
    say(f"{count} findings:")
    for where in read_lines(os.path.join(run, "findings")):
        say(f"  {where}: {read_text(os.path.join(where, 'verdict'))}")
        if os.path.exists(os.path.join(where, "input")):
            say(f"    replay: make kernel-fuzz-replay INPUT={where}/input")
    return False


def totals(run):
    """The run's sums so far: inputs, seconds of fuzzing, findings."""
    fields = read_text(os.path.join(run, "totals"), "0 0 0").split()
    return [int(x) for x in fields]


def round_report(run, number, jobs, seconds, corpus, findings):
    """What each guest of round NUMBER brought back, a line each, and the
    round's line; adds to RUN/totals and RUN/verdicts."""
    execs, busy, found = totals(run)
    for i in range(1, jobs + 1):
        name = f"r{number}-g{i}"
        n = collect(run, name, corpus, findings)
        found += n
        lines = read_lines(os.path.join(run, name + ".log"))
        units = stat_of(lines, "number_of_executed_units")
        execs += int(units or 0)
        busy += seconds
        line = read_text(os.path.join(run, name + ".verdict"))
        rate = int(units or 0) // max(seconds, 1)
        say(f"round {number} guest {i}: {units or '?'} inputs in {seconds} s of fuzzing ({rate}/s), {n} findings; {line}")
        append(os.path.join(run, "verdicts"), [f"{name} {line}"])
    write(os.path.join(run, "totals"), f"{execs} {busy} {found}\n")
    inputs = len([f for f in os.listdir(corpus) if os.path.isfile(os.path.join(corpus, f))])
    sites = len(set(read_lines(os.path.join(run, "coverage"))))
    say(f"round {number} ({time.strftime('%H:%M:%S')}): corpus {inputs} inputs, {sites} module sites reached so far")


def run_summary(run, jobs, took, sites, lines_ko="", root=""):
    execs, busy, found = totals(run)
    say(
        f"{execs} inputs on {jobs} guests: {execs // (busy if busy > 0 else 1)}/s a guest while it fuzzed "
        f"({busy} s of fuzzing in all; the run took {took} s with the boots)"
    )
    coverage_summary(os.path.join(run, "coverage"), os.path.join(run, "unreached"), sites, lines_ko, root)
    say(f"unreached sites: {run}/unreached")
    core_summary(run)
    verdict_summary(os.path.join(run, "verdicts"))
    return report_findings(run, found)


def announced_input(lines):
    """The hex of the input a guest announced before it died on purpose."""
    pattern = re.compile(r"kfuzz: dying on purpose \(.*\) with input [0-9]*, [0-9]* bytes: ([0-9a-f]*)$")
    return next((m.group(1) for m in map(pattern.search, lines) if m), "")


def check_death(run, name, klass, what, title):
    """A guest whose fuzzer died on purpose: its verdict must be KLASS and
    say WHAT, and its finding must keep the input it died on, with the
    console. Prints a PASS or FAIL line; True when it passed."""
    line = read_text(os.path.join(run, name + ".verdict"))
    want = announced_input(read_lines(os.path.join(run, name + ".log")))
    kept = ""
    for where in read_lines(os.path.join(run, "findings")):
        if f"-{name}-" not in os.path.basename(where):
            continue
        data, console = os.path.join(where, "input"), os.path.join(where, "console.log")
        if want and os.path.exists(data) and os.path.exists(console) and os.path.getsize(console) > 0:
            with open(data, "rb") as f:
                if f.read().hex() == want:
                    kept = where
    if line.split(":", 1)[0] == klass and what in line and kept:
        print(f"PASS kernel-fuzz: {title}: told apart as {klass}, its finding keeps the input it died on with the console log")
        return True
    where = f"kept in {kept}" if kept else f"not kept (announced: {want or 'nothing'})"
    print(f"FAIL kernel-fuzz: {title}: verdict '{line}' (want {klass}, '{what}'), input {where} (console: {run}/{name}.log)")
    return False


def smoke_report(run, runs, findings, sites, lines_ko="", root=""):
    """The smoke's verdicts: the two guests that die on purpose told apart
    and their inputs kept, the smoke guest's inputs without a report, no
    leak, and every entry of the module in the coverage."""
    ok = True
    purpose = os.path.join(run, "purpose")
    collect(run, "die-panic", os.path.join(run, "corpus"), purpose)
    collect(run, "die-segv", os.path.join(run, "corpus"), purpose)
    ok &= check_death(run, "die-panic", "panic", "Kernel panic - not syncing: UBSAN: panic_on_warn set", "a guest whose kernel panicked")
    ok &= check_death(run, "die-segv", "harness-signal", "signal 11 (SIGSEGV", "a fuzzer that died of SIGSEGV")
    write(os.path.join(run, "findings"), "")
    lines = read_lines(os.path.join(run, "smoke.log"))
    for line in lines:
        if line.startswith(("PASS ", "FAIL ")):
            print(line)
    found = collect(run, "smoke", os.path.join(run, "corpus"), findings)
    units = stat_of(lines, "number_of_executed_units")
    if found == 0 and int(units or 0) >= runs:
        print(f"PASS kernel-fuzz: {units} inputs (seed 1) with no kernel report")
    else:
        line = read_text(os.path.join(run, "smoke.verdict"))
        print(f"FAIL kernel-fuzz: {units or 0} of {runs} inputs ran, {found} findings (console: {run}/smoke.log): {line}")
        report_findings(run, found)
        ok = False
    if "kfuzz: kmemleak: no leak once the modules are unloaded" in lines:
        print("PASS kernel-fuzz: kmemleak finds no leak once the modules are unloaded")
    else:
        print(f"FAIL kernel-fuzz: kmemleak: {first(lines, r'^kfuzz: kmemleak') or 'no scan'}")
        ok = False
    # The coverage reaches libFuzzer only through the module's PCs: each
    # entry of the module must be among them after the seeds.
    hit = {" ".join(l.split()[:2]) for l in read_lines(os.path.join(run, "coverage"))}
    seen = set()
    for site in read_lines(sites):
        fields = site.split()
        if len(fields) >= 4 and " ".join(fields[:2]) in hit:
            seen.update(fn for fn in ENTRIES if fields[3].startswith(fn))
    missing = [fn for fn in ENTRIES if fn not in seen]
    if not missing:
        print("PASS kernel-fuzz: the module's coverage shows every entry (load, probe, write, read, ioctl, compat ioctl, remove, unload)")
    else:
        print("FAIL kernel-fuzz: no coverage from " + " ".join(missing))
        ok = False
    # The escaper of a caller's control characters in log lines: the seeds
    # log such strings, and clang gives the function a section of its own
    # (.text.<its name>), whose PCs count as the module's too.
    if reached(hit, sites, ESCAPER):
        print("PASS kernel-fuzz: the module's coverage shows the log escaper (log_escape::escape)")
    else:
        print("FAIL kernel-fuzz: no coverage from log_escape::escape")
        ok = False
    coverage_summary(os.path.join(run, "coverage"), os.path.join(run, "unreached"), sites, lines_ko, root)
    core_summary(run)
    return ok


def reached(hit, sites, function):
    """Whether a reached site (hit: "SECTION OFFSET" strings) lies in the
    function whose name starts with FUNCTION."""
    for site in read_lines(sites):
        fields = site.split()
        if len(fields) >= 4 and fields[3].startswith(function) and " ".join(fields[:2]) in hit:
            return True
    return False


def replay_report(run, sites, lines_ko="", root=""):
    """A replay: every call and its result, the kmemleak scan, the coverage
    and the kernel's reports. True when the fuzzer exited with 0, no leak
    and no report."""
    lines = read_lines(os.path.join(run, "replay.log"))
    for line in fuzzer_log(lines):
        print(line)
    for line in lines:
        if re.match(r"^kfuzz: (kmemleak|the fuzzer)", line):
            print(line)
    coverage = os.path.join(run, "coverage")
    write(coverage, "".join(l.split(" ", 1)[1] + "\n" for l in lines if l.startswith("kfuzz-cov ")))
    coverage_summary(coverage, os.path.join(run, "unreached"), sites, lines_ko, root)
    reports = console_reports(lines)
    for line in reports:
        print(line)
    return (
        "kfuzz: the fuzzer exited with status 0" in lines
        and any(l.startswith("kfuzz: kmemleak: no leak") for l in lines)
        and not reports
    )


def main(argv):
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    command, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if command == "verdict" and 1 <= len(args) <= 2:
        print(verdict(read_lines(args[0]), args[1] if len(args) > 1 else ""))
        return 0
    if command == "round" and len(args) == 6:
        round_report(args[0], int(args[1]), int(args[2]), int(args[3]), args[4], args[5])
        return 0
    if command == "summary" and len(args) in (4, 5):
        return 0 if run_summary(args[0], int(args[1]), int(args[2]), args[3], (args[4:] or [""])[0], root) else 1
    if command == "smoke" and len(args) in (4, 5):
        return 0 if smoke_report(args[0], int(args[1]), args[2], args[3], (args[4:] or [""])[0], root) else 1
    if command == "replay" and len(args) in (2, 3):
        return 0 if replay_report(args[0], args[1], (args[2:] or [""])[0], root) else 1
    print(__doc__.split("Usage: ", 1)[1].split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
