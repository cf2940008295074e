#!/usr/bin/env python3
# Usage: shell_commands_test.py GUEST_DIR
# make shell given commands, on a real boot of the guest: piped into its
# standard input, or as SHELL_COMMANDS (what make shell CMD=... sets), the
# commands run once both modules are loaded, what they print is shown, and
# the guest powers off with their exit status (a shell script's: its last
# command's, or exit's). Before, a pipe's commands were lost on the serial
# line and the guest waited at its prompt for ever. One PASS or FAIL line
# per check.
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# A shell stopped by nothing would wait at its prompt: far more than a boot.
LIMIT = 600

# How the commands come in, the commands, the lines they must print (in
# this order), the exit status.
CASES = [
    (
        "piped in",
        "stdin",
        "cut -d' ' -f1 /proc/modules | grep -E '^(sensorevent|libc_sec_dlkm)$' | sort\n"
        'printf "%s\\n" "two words" \'$HOME\'\n',
        ["libc_sec_dlkm", "sensorevent", "two words", "$HOME"],
        0,
    ),
    (
        "given as CMD",
        "env",
        "echo before; (exit 2) || echo 'a failed command goes on'; exit 3; echo after",
        ["before", "a failed command goes on"],
        3,
    ),
]


def main():
    guest = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "guest", "debian")
    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + "shell: " + name + ("" if ok else ": " + detail), flush=True)
        failed += 0 if ok else 1

    for label, how, commands, want, status in CASES:
        env = dict(os.environ, GUEST_TIMEOUT=str(LIMIT))
        env.pop("SHELL_COMMANDS", None)
        if how == "env":
            env["SHELL_COMMANDS"] = commands
        try:
            done = subprocess.run(
                [os.path.join(ROOT, "scripts/guest/run-guest.sh"), "shell", guest, os.path.join(guest, "sensorevent.dtb")],
                input=commands if how == "stdin" else None,
                stdin=None if how == "stdin" else subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                env=env,
                timeout=LIMIT + 60,
                check=False,
            )
            out, rc = done.stdout, done.returncode
        except subprocess.TimeoutExpired as e:
            out, rc = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or ""), None
        lines = out.splitlines()
        tail = "\n".join(lines[-20:])
        # What the commands printed, between the guest's two lines.
        try:
            shown = lines[lines.index("guest: running the commands given") + 1 :]
            shown = shown[: shown.index(f"guest: the commands exited with status {status}")]
        except ValueError:
            shown = None
        check(f"{label}: the commands run and their output is shown", shown == want, f"shown {shown!r}, want {want!r}: {tail}")
        check(f"{label}: exits with the commands' status {status}", rc == status, f"exit {rc}: {tail}")
    print(f"shell: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
