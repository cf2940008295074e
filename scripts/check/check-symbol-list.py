#!/usr/bin/env python3
"""Usage: check-symbol-list.py LABEL SENSOREVENT_KO LIBC_SEC_KO [LIST]

The vendor symbol list (deploy/android/abi_gki_aarch64_sensorevent, or
LIST) against one kernel's build of both modules: the list is in Kleaf's
format, and each kernel symbol the modules use (what they leave undefined,
less what libc_sec_dlkm exports to sensorevent) is on it. A GKI kernel
refuses a vendor module that imports a symbol missing from its list.

The modules must use what sensorevent surely uses (a misc device, a
uevent): a list of none, as an nm that read nothing would give, is no
pass. One PASS/FAIL line each; build_forms.py runs the same check on
every built kernel, and there also asks that each listed symbol be used.
"""

import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "build_forms"))
import build_forms  # noqa: E402  (the build forms' reading of the list and the modules)

# What sensorevent cannot do without: it registers a misc device and emits
# uevents on it.
SURELY_USED = ("misc_register", "kobject_uevent_env")


def check(label, kos, list_path):
    res = build_forms.Result()
    listed, problems = build_forms.read_symbol_list(list_path)
    rel = os.path.relpath(list_path, ROOT)
    rel = list_path if rel.startswith("..") else rel
    res.check(f"{label}: {rel} is in Kleaf's format", not problems, "; ".join(problems))
    found = build_forms.undefined_symbols(kos)
    used = found[0] if found else set()
    missing = [s for s in SURELY_USED if s not in used]
    if found is None:
        why = "nm failed"
    elif missing:
        why = "no " + " ".join(missing) + " among " + (" ".join(sorted(used)) or "nothing")
    else:
        why = ""
    if not res.check(f"{label}: the modules' kernel symbols are read ({', '.join(SURELY_USED)} among them)", not why, why):
        return res
    unlisted = sorted(used - listed)
    res.check(
        f"{label}: every kernel symbol the modules use is on {rel}",
        not unlisted,
        "not listed: " + " ".join(unlisted) if unlisted else f"{len(used)} symbols",
    )
    return res


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    label, sensorevent, libc_sec = argv[1:4]
    list_path = argv[4] if len(argv) == 5 else build_forms.SYMBOL_LIST
    res = check(label, {"sensorevent": sensorevent, "libc_sec_dlkm": libc_sec}, list_path)
    print("\n".join(res.lines), flush=True)
    return 1 if any(line.startswith("FAIL") for line in res.lines) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
