#!/bin/bash
# make test: installs what is missing, runs the host unit tests, the target
# tests in the QEMU guest and lint, and ends with one line that sums the
# host and target checks. Every part runs even when an earlier one failed;
# the exit status is non-zero if anything failed.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
LOGS=$ROOT/build/test-logs
mkdir -p "$LOGS"

say() { printf 'test: %s\n' "$*"; }

"$ROOT/scripts/install-deps.sh" || { say "installing dependencies failed"; exit 1; }

passed=0
failed=0
status=0

# Host: ctest closes with "NN% tests passed, F tests failed out of M".
say "host unit tests"
make --no-print-directory -C "$ROOT" host-test 2>&1 | tee "$LOGS/host.log"
host_status=${PIPESTATUS[0]}
line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOGS/host.log" | tail -n 1)
if [ -n "$line" ]; then
	host_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
	host_total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
	passed=$((passed + host_total - host_failed))
	failed=$((failed + host_failed))
elif [ "$host_status" -ne 0 ]; then
	failed=$((failed + 1)) # did not build or ctest did not run
fi
[ "$host_status" -eq 0 ] || status=1

# Target: one PASS/FAIL line per check (modinfo on the host, the rest in
# the guest); a guest that dies or oopses without a FAIL line counts as one.
say "target tests (modinfo, then the QEMU guest)"
make --no-print-directory -C "$ROOT" guest-test 2>&1 | tee "$LOGS/guest.log"
guest_status=${PIPESTATUS[0]}
guest_passed=$(grep -c '^PASS ' "$LOGS/guest.log")
guest_failed=$(grep -c '^FAIL ' "$LOGS/guest.log")
if [ "$guest_status" -ne 0 ] && [ "$guest_failed" -eq 0 ]; then
	guest_failed=1
fi
passed=$((passed + guest_passed))
failed=$((failed + guest_failed))
[ "$guest_status" -eq 0 ] || status=1

say "lint"
if make --no-print-directory -C "$ROOT" lint; then
	say "lint clean"
else
	say "lint FAILED"
	status=1
fi

[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
