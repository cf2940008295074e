#!/usr/bin/env python3
"""How long make bench will take, said before it starts.

Usage: bench_estimate.py BENCH_DIR KERNEL QUICK CLOCK...

BENCH_DIR is the guest's bench folder, where bench.sh leaves the seconds
each boot took (seconds-CLOCK, or seconds-CLOCK-quick for BENCH_QUICK=1);
KERNEL the guest's kernel (debian, gki-6.12, ...); QUICK 1 or 0; each
CLOCK one boot (a clock named twice, BENCH_BOOTS=2, boots twice). A clock
this guest has benched on before takes what its last boot took; else a
first guess: the boot's share measured on Debian's 6.1 kernel, plus how
much longer the kernel's own boot is than Debian's.
"""

import os
import sys

# One boot of the bench on Debian's 6.1 (Cortex-A57, -smp 5), in seconds,
# by clock and by QUICK: as measured on a 15-core machine busy with other
# work (load about 80).
FIRST_GUESS = {
    ("host", False): 150,
    ("icount", False): 45,
    ("host", True): 15,
    ("icount", True): 10,
}
# How much longer than Debian's a kernel's boot is (its checkers, the
# self-tests of a debug kernel), in seconds.
LONGER_BOOT = {"debian": 0, "gki": 20, "debug": 180, "kcsan": 110}


def recorded(bench_dir, clock, quick):
    path = os.path.join(bench_dir, f"seconds-{clock}{'-quick' if quick else ''}")
    try:
        with open(path) as f:
            value = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return value if value > 0 else None


def first_guess(kernel, clock, quick):
    shape = kernel.removesuffix("-6.12")
    return FIRST_GUESS[(clock, quick)] + LONGER_BOOT.get(shape, max(LONGER_BOOT.values()))


def span(seconds):
    if seconds < 90:
        return f"{seconds} s"
    return f"{(seconds + 30) // 60} min"


def estimate(bench_dir, kernel, quick, clocks):
    """The line bench.sh prints: the total, and each clock's boot with
    where its figure comes from."""
    total, parts, seen = 0, [], {}
    for clock in clocks:
        seen[clock] = seen.get(clock, 0) + 1
    for clock, boots in seen.items():
        last = recorded(bench_dir, clock, quick)
        seconds = last if last is not None else first_guess(kernel, clock, quick)
        source = "as its last boot here took" if last is not None else "a first guess: this guest has not benched on it yet"
        total += seconds * boots
        times = f"{boots} boots of " if boots > 1 else ""
        parts.append(f"{clock} clock: {times}about {span(seconds)} ({source})")
    return f"bench: this takes about {span(total)}; " + "; ".join(parts)


def main(argv):
    if len(argv) < 5 or argv[3] not in ("0", "1"):
        print(__doc__.split("Usage: ", 1)[1].split("\n\n")[0], file=sys.stderr)
        return 2
    for clock in argv[4:]:
        if (clock, False) not in FIRST_GUESS:
            print(f"bench_estimate: unknown clock {clock}", file=sys.stderr)
            return 2
    print(estimate(argv[1], argv[2], argv[3] == "1", argv[4:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
