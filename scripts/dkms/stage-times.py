#!/usr/bin/env python3
"""Usage: stage-times.py LOG

Where the DKMS test's time goes, from its log (scripts/dkms/dkms-test.sh's
output, build/test-logs/dkms.log): one table row per stage of each boot.

Each boot is announced ("dkms-test: boot STEP (...)"), prints the guest's
uptime at each stage ("dkms-test: STEP at N s: WHAT", from the guest's
step.sh) and ends with its time on this machine ("dkms-test: boot STEP:
N s"). A stage's time is the uptime at its mark less the one before (the
first: from power-on); what the host's time of a boot has beyond the
guest's last mark is QEMU's start and the guest's power-off.
"""

import re
import sys

BOOT = re.compile(r"^dkms-test: boot ([a-z0-9]+) \(")
MARK = re.compile(r"^dkms-test: ([a-z0-9]+) at ([0-9]+) s: (.*)$")
END = re.compile(r"^dkms-test: boot ([a-z0-9]+): ([0-9]+) s$")


def stages(lines):
    """[(boot, stage, seconds)] in the log's order, and each boot's host seconds."""
    rows, host, last, current = [], {}, 0, None
    for line in lines:
        line = line.rstrip("\n")
        m = BOOT.match(line)
        if m:
            current, last = m.group(1), 0
            continue
        m = MARK.match(line)
        if m and m.group(1) == current:
            at = int(m.group(2))
            rows.append((current, m.group(3), at - last))
            last = at
            continue
        m = END.match(line)
        if m and m.group(1) == current:
            host[current] = int(m.group(2))
            rows.append((current, "QEMU's start and the power-off (host time less the last mark)", host[current] - last))
            current = None
    return rows, host


def table(rows, host):
    out = ["| boot | stage | s |", "|---|---|---|"]
    out += ["| {} | {} | {} |".format(b, s, t) for b, s, t in rows]
    for boot, seconds in host.items():
        out.append("| {} | **the boot, host time** | **{}** |".format(boot, seconds))
    out.append("| all | **the boots, host time** | **{}** |".format(sum(host.values())))
    return "\n".join(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], errors="replace") as f:
        rows, host = stages(f)
    if not host:
        sys.stderr.write("stage-times: no boot ended in {}\n".format(argv[1]))
        return 1
    print(table(rows, host))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
