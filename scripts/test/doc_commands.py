#!/usr/bin/env python3
"""Runs the command blocks of README.md and Documentation/*, in order, in
a scratch copy of this checkout, as a user who follows them would.

A command block is a fenced block whose fence says sh, shell or bash;
every other block (dts, json, text, console output) is shown, not run.
A block runs as one bash script with -e, from the checkout's root; the
next block starts again from the root.

An HTML comment on the line right before the fence says that a block is
not for the quick tier's run:

  <!-- commands: device -->       left out: needs a device
  <!-- commands: interactive -->  left out: needs an interactive terminal
  <!-- commands: suite -->        each line is one the suite runs itself:
                                  make test, make test-all, or the very
                                  command of one of its parts (checked
                                  against scripts/test/parts.py)
  <!-- commands: full -->         run by the full tier only: it needs a
                                  kernel build of ours
  <!-- commands: long -->         minutes of work: the full tier runs it,
                                  in a part of its own (--block), so it
                                  must not rely on the blocks before it

A few paths stand for what a reader has and this machine may not; the run
puts in what stands closest (PLACEHOLDERS). A block with a placeholder
that only our kernel builds provide is a full-tier block.

Usage: doc_commands.py [--tier quick|full] [--block DOC:LINE] [--work DIR]
                       [--list] [FILE...]
One PASS/FAIL line per block run, a line per block left out, and a
closing line with the command lines run and left out.
"""

import argparse
import dataclasses
import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

COMMAND_FENCES = {"sh", "shell", "bash"}
LEFT_OUT = {
    "device": "needs a device",
    "interactive": "needs an interactive terminal",
}
SUITE = "suite"
FULL = "full"
LONG = "long"
QUICK = "quick"
MARKERS = list(LEFT_OUT) + [SUITE, FULL, LONG]
WHY_SUITE = "the suite runs it as a part"
WHY_FULL = "needs a kernel build of ours (the full tier runs it)"
WHY_LONG = "a long run (the full tier runs it, in a part of its own)"
WHY_QUICK = "the quick tier runs it"
MARKER = re.compile(r"^<!--\s*commands:\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(`{3,})\s*([\w+-]*)\s*$")

# Placeholder -> (shell expression run in the checkout, tier that has it).
PLACEHOLDERS = {
    "/path/to/kernel/out": ("$(scripts/kernel/fetch-kernel.sh)", QUICK),
    "/path/to/rootfs": ("$PWD/build/doc-commands/rootfs", QUICK),
    "/path/to/gki/out": ("$(BUILD_KERNEL_CACHED_ONLY=1 scripts/kernel/build-kernel.sh gki)", FULL),
    "/path/to/gki/source": ("$(readlink -f $(BUILD_KERNEL_CACHED_ONLY=1 scripts/kernel/build-kernel.sh gki)/source)", FULL),
    # A finding of make kernel-fuzz: the newest input of its corpus.
    "~/.cache/sensorevent/kernel-fuzz/findings/DATE-GUEST-WHAT/input": (
        "$(ls -t ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/kernel-fuzz/corpus/* | head -n 1)",
        FULL,
    ),
}

# A command that runs the test suite: never from inside it.
RUNS_SUITE = re.compile(r"\bmake\b(?:\s+\S+=\S+)*\s+(test|test-all)\b")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")


class DocError(Exception):
    pass


@dataclasses.dataclass
class Block:
    doc: str
    line: int  # the fence's line, 1-based
    text: str
    marker: str = ""

    def command_lines(self):
        """The command lines: a line ending in a backslash goes on; blank
        lines and comment lines are none."""
        lines, current = [], ""
        for raw in self.text.splitlines():
            current += raw
            if current.endswith("\\"):
                current = current[:-1] + " "
                continue
            if current.strip() and not current.strip().startswith("#"):
                lines.append(current.strip())
            current = ""
        if current.strip():
            lines.append(current.strip())
        return lines

    def placeholders(self):
        return [p for p in PLACEHOLDERS if p in self.text]

    def tier(self):
        if self.marker in (FULL, LONG) or any(PLACEHOLDERS[p][1] == FULL for p in self.placeholders()):
            return FULL
        return QUICK

    def where(self):
        return f"{self.doc}:{self.line}"


def blocks_of(doc, text):
    """The command blocks of one Markdown document, in order."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if MARKER.match(lines[i].strip()) and not (i + 1 < len(lines) and FENCE.match(lines[i + 1])):
                raise DocError(f"{doc}:{i + 1}: a commands marker must be the line right before a fence")
            i += 1
            continue
        fence, lang = m.groups()
        end = i + 1
        while end < len(lines) and not lines[end].startswith(fence):
            end += 1
        if end == len(lines):
            raise DocError(f"{doc}:{i + 1}: the block is never closed")
        marker = ""
        if i > 0:
            mm = MARKER.match(lines[i - 1].strip())
            if mm:
                marker = mm.group(1)
                if marker not in MARKERS:
                    raise DocError(f"{doc}:{i}: unknown commands marker '{marker}' (one of {', '.join(MARKERS)})")
        if lang in COMMAND_FENCES:
            found.append(Block(doc, i + 1, "\n".join(lines[i + 1 : end]), marker))
        elif marker:
            raise DocError(f"{doc}:{i}: a commands marker before a block that is not commands ({lang or 'no language'})")
        i = end + 1
    return found


def documents(root):
    """README.md first, then Documentation/'s Markdown, by name."""
    docs = [os.path.join(root, "README.md")]
    for dirpath, _, names in sorted(os.walk(os.path.join(root, "Documentation"))):
        docs += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith(".md")]
    return [d for d in docs if os.path.exists(d)]


def make_call(argv):
    """A make command line as (target, variables): what it runs, whatever
    the order of its words, its -C and --no-print-directory. None for a
    command that is no plain make call."""
    words = list(argv)
    env = {}
    while words and ASSIGNMENT.match(words[0]):
        key, _, value = words.pop(0).partition("=")
        env[key] = value
    if not words or words[0] != "make":
        return None
    targets, variables = [], dict(env)
    rest = words[1:]
    while rest:
        w = rest.pop(0)
        if w == "-C" and rest:
            rest.pop(0)
        elif w.startswith("-"):
            continue
        elif "=" in w:
            key, _, value = w.partition("=")
            variables[key] = value
        else:
            targets.append(w)
    return (tuple(targets), variables)


def suite_calls(part_commands):
    """What the suite runs itself, as make calls: make test and make
    test-all, and the make call of each part (a variable whose value the
    runner fills in, such as HOST_JOBS={jobs}, is the runner's to choose)."""
    calls = [(("test",), {}), (("test-all",), {})]
    for argv in part_commands:
        call = make_call(argv)
        if call:
            targets, variables = call
            calls.append((targets, {k: v for k, v in variables.items() if "{" not in v}))
    return calls


def run_by_suite(line, calls):
    """Whether the suite runs this command line: the same targets, and the
    line's variables those of the suite's call (a variable the runner sets
    for its own, such as TEST_JOBS, may be given on the line too)."""
    try:
        call = make_call(shlex.split(line, comments=True))
    except ValueError:
        return False
    if call is None:
        return False
    targets, variables = call
    for t, v in calls:
        if t != targets:
            continue
        if t in (("test",), ("test-all",)):
            return all(k.startswith("TEST_") for k in variables)
        if variables == v:
            return True
    return False


LINK = re.compile(r"\]\(([^)\s]+)\)")


def heading_anchors(text):
    """The anchors of a Markdown document's headings, as GitHub makes
    them: lower case, punctuation dropped, spaces as hyphens."""
    anchors, fence = set(), None
    for line in text.splitlines():
        m = FENCE.match(line)
        if m and (fence is None or line.startswith(fence)):
            fence = None if fence else m.group(1)
            continue
        if fence is None and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def broken_links(root, docs):
    """Each relative link of the documents whose file or heading is not
    there, as 'DOC:LINE: LINK'."""
    texts = {}

    def text_of(path):
        if path not in texts:
            with open(path) as f:
                texts[path] = f.read()
        return texts[path]

    out = []
    for doc in docs:
        for n, line in enumerate(text_of(doc).splitlines(), 1):
            for link in LINK.findall(line):
                if re.match(r"^[a-z]+:", link):
                    continue
                path, _, anchor = link.partition("#")
                target = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                where = f"{os.path.relpath(doc, root)}:{n}: {link}"
                if not os.path.exists(target):
                    out.append(where + " (no such file)")
                elif anchor and (not target.endswith(".md") or anchor not in heading_anchors(text_of(target))):
                    out.append(where + " (no such heading)")
    return out


def plan(blocks, tier, part_commands=()):
    """(block, reason) per block: reason is empty for a block this tier
    runs. part_commands: the suite's parts' commands, against which the
    lines of a suite block are checked."""
    calls = suite_calls(part_commands)
    out = []
    for b in blocks:
        if b.marker in LEFT_OUT:
            out.append((b, LEFT_OUT[b.marker]))
        elif b.marker == SUITE:
            for line in b.command_lines():
                if not run_by_suite(line, calls):
                    raise DocError(f"{b.where()}: marked suite, but no part of the suite runs '{line}'")
            out.append((b, WHY_SUITE))
        elif any(RUNS_SUITE.search(line) for line in b.command_lines()):
            raise DocError(f"{b.where()}: the block runs the test suite: mark it <!-- commands: suite -->")
        elif b.marker == LONG:
            out.append((b, WHY_LONG))
        elif b.tier() != tier:
            out.append((b, WHY_FULL if tier == QUICK else WHY_QUICK))
        else:
            out.append((b, ""))
    return out


def long_blocks(root):
    """The blocks marked long, each run by a part of its own."""
    found = []
    for path in documents(root):
        with open(path) as f:
            found += [b for b in blocks_of(os.path.relpath(path, root), f.read()) if b.marker == LONG]
    return found


def slug(block):
    """A name for a long block's part and files: the make targets of its
    first command line, and the kernel it names."""
    lines = block.command_lines()
    try:
        words = shlex.split(lines[0], comments=True) if lines else []
    except ValueError:
        words = []
    call = make_call(words)
    if call:
        names = list(call[0]) + ([call[1]["KERNEL"]] if "KERNEL" in call[1] else [])
    else:
        names = [w for w in words if "=" not in w and not w.startswith("-")]
    return re.sub(r"[^a-z0-9.]+", "-", " ".join(names).lower()).strip("-")[:60] or "line-%d" % block.line


def snapshot(root, dest):
    """The working tree's files (tracked and untracked, not ignored), as a
    user's fresh clone has them."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    files = subprocess.run(
        ["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"], stdout=subprocess.PIPE, check=True
    ).stdout.split(b"\0")
    for rel in files:
        src = os.path.join(root.encode(), rel)
        if not rel or not os.path.lexists(src):
            continue
        target = os.path.join(dest.encode(), rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target, follow_symlinks=False)
    # A git repository of its own, committed, as a clone is.
    git = ["git", "-C", dest, "-c", "user.name=doc-commands", "-c", "user.email=doc-commands@localhost"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-qm", "snapshot"], check=True)


def reuse_caches(root, checkout):
    """What a checkout downloads once (Debian's kernels under build/kernel)
    is the source checkout's: linked in again before each block, since a
    block may remove build/."""
    kernels = os.path.join(root, "build", "kernel")
    if os.path.isdir(kernels):
        os.makedirs(os.path.join(checkout, "build"), exist_ok=True)
        link = os.path.join(checkout, "build", "kernel")
        if not os.path.lexists(link):
            os.symlink(kernels, link)


def script_of(block):
    """The block as a bash script: each placeholder becomes a call of a
    function that prints what stands for it, when its line runs (a line
    may stand for what an earlier line of the block made)."""
    text = block.text
    setup = []
    for n, p in enumerate(block.placeholders()):
        setup.append(f"doc_placeholder_{n}() {{ echo \"{PLACEHOLDERS[p][0]}\"; }}")
        text = text.replace(p, "$(doc_placeholder_%d)" % n)
    return "set -e\n" + "\n".join(setup) + ("\n" if setup else "") + text + "\n"


def environment():
    env = dict(os.environ)
    for var in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(var, None)
    return env


def run_block(block, checkout, log, timeout):
    with open(log, "a") as f:
        f.write(f"==== {block.where()}\n{block.text}\n----\n")
        f.flush()
        try:
            done = subprocess.run(
                ["bash", "-c", script_of(block)],
                cwd=checkout,
                env=environment(),
                stdin=subprocess.DEVNULL,
                stdout=f,
                stderr=subprocess.STDOUT,
                timeout=timeout,
            )
            rc = done.returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
        f.write(f"---- exit {rc}\n")
    return rc


def tail(path, start, n):
    """The last n lines written to the log from offset start on."""
    with open(path, errors="replace") as f:
        f.seek(start)
        return f.read().splitlines()[-n:]


def summary(planned, results):
    """The closing line: command lines (and blocks) run and left out, with
    the reasons."""
    ran = [b for b, why in planned if not why]
    left = [(b, why) for b, why in planned if why]
    reasons = {}
    for b, why in left:
        reasons[why] = reasons.get(why, 0) + len(b.command_lines())
    failed = sum(1 for rc in results.values() if rc != 0)
    text = (
        f"doc-commands: ran {sum(len(b.command_lines()) for b in ran)} command lines in {len(ran)} blocks"
        f" ({failed} failed), left out {sum(len(b.command_lines()) for b, _ in left)} in {len(left)} blocks"
    )
    if reasons:
        text += ": " + ", ".join(f"{n} {why}" for why, n in sorted(reasons.items()))
    return text


def part_commands():
    """The commands of the suite's parts (scripts/test/parts.py)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import parts  # noqa: E402  (parts.py reads this file's long blocks)

    return [p.command for p in parts.parts(1, set())]


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--tier", choices=[QUICK, FULL], default=QUICK)
    ap.add_argument("--block", metavar="DOC:LINE", help="run only this block (a long one), in a checkout of its own")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "doc-commands"))
    ap.add_argument("--root", default=ROOT)
    ap.add_argument("--timeout", type=int, default=int(os.environ.get("DOC_COMMANDS_TIMEOUT", "3600")))
    ap.add_argument("--list", action="store_true", help="print the plan, run nothing")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv)
    files = args.files or documents(args.root)
    try:
        blocks = []
        for path in files:
            with open(path) as f:
                blocks += blocks_of(os.path.relpath(path, args.root), f.read())
        broken = broken_links(args.root, files)
        if broken:
            raise DocError("links that lead nowhere: " + "; ".join(broken))
        commands = part_commands() if os.path.abspath(args.root) == ROOT else []
        planned = plan(blocks, args.tier, commands)
        name = args.tier
        if args.block:
            chosen = [b for b in blocks if b.where() == args.block]
            if not chosen:
                raise DocError(f"no command block at {args.block}")
            planned, name = [(chosen[0], "")], "block-" + slug(chosen[0])
    except DocError as e:
        print(f"FAIL doc-commands: {e}")
        return 1
    if args.list:
        for b, why in planned:
            print(f"{b.where()} {'left out (' + why + ')' if why else 'runs'}: " + " | ".join(b.command_lines()))
        print(summary(planned, {}))
        return 0
    checkout = os.path.join(args.work, "checkout-" + name)
    os.makedirs(args.work, exist_ok=True)
    log = os.path.join(args.work, name + ".log")
    open(log, "w").close()
    snapshot(args.root, checkout)
    results = {}
    for b, why in planned:
        first = b.command_lines()[0] if b.command_lines() else ""
        if why:
            print(f"left out {b.where()} ({why}): {first}", flush=True)
            continue
        reuse_caches(args.root, checkout)
        start = os.path.getsize(log)
        rc = run_block(b, checkout, log, args.timeout)
        results[b.where()] = rc
        if rc == 0:
            print(f"PASS doc-commands {b.where()}: {first}", flush=True)
        else:
            print(f"FAIL doc-commands {b.where()}: {first}: exit {rc}, see {log}", flush=True)
            for line in tail(log, start, 15):
                print("    " + line)
    print(summary(planned, results))
    return 1 if any(rc != 0 for rc in results.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
