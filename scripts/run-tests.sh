#!/bin/bash
# make test: installs what is missing, runs the host unit tests, a short
# run of each fuzzer, the target tests in the QEMU guest and lint, and ends
# with one line that sums the host, fuzz and target checks. Every part runs
# even when an earlier one failed; the exit status is non-zero if anything
# failed.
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
host_run() { # <make target> <log name>
	make --no-print-directory -C "$ROOT" "$1" 2>&1 | tee "$LOGS/$2.log"
	local run_status=${PIPESTATUS[0]} line
	line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOGS/$2.log" | tail -n 1)
	if [ -n "$line" ]; then
		local run_failed run_total
		run_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
		run_total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
		passed=$((passed + run_total - run_failed))
		failed=$((failed + run_failed))
	elif [ "$run_status" -ne 0 ]; then
		failed=$((failed + 1)) # did not build or ctest did not run
	fi
	[ "$run_status" -eq 0 ] || status=1
}

say "host unit tests (AddressSanitizer and UndefinedBehaviorSanitizer)"
host_run host-test host
say "host unit tests again (ThreadSanitizer)"
host_run host-test-tsan host-tsan

# Fuzz smoke: each libFuzzer target for a fixed number of runs with a fixed
# seed, one PASS/FAIL line each; a build that fails counts as one failure.
say "fuzz smoke runs"
"$ROOT/scripts/fuzz.sh" smoke 2>&1 | tee "$LOGS/fuzz.log"
fuzz_status=${PIPESTATUS[0]}
fuzz_passed=$(grep -c '^PASS fuzz ' "$LOGS/fuzz.log")
fuzz_failed=$(grep -c '^FAIL fuzz ' "$LOGS/fuzz.log")
if [ "$fuzz_status" -ne 0 ] && [ "$fuzz_failed" -eq 0 ]; then
	fuzz_failed=1
fi
passed=$((passed + fuzz_passed))
failed=$((failed + fuzz_failed))
[ "$fuzz_status" -eq 0 ] || status=1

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
