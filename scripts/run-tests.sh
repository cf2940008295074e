#!/bin/bash
# make test: installs what is missing, runs the host unit tests, a short
# run of each fuzzer, the target tests in the QEMU guest (and the deployed
# guest), a short bench boot, the device-tree binding checks and lint, and ends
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

# Fuzz smoke and target tests print one PASS/FAIL line per check; a run
# that fails without a FAIL line (a build error, a guest that dies or oopses)
# counts as one failure.
checks_run() { # <log name> <command...>
	local log=$LOGS/$1.log
	shift
	"$@" 2>&1 | tee "$log"
	local run_status=${PIPESTATUS[0]} run_passed run_failed
	run_passed=$(grep -c '^PASS ' "$log")
	run_failed=$(grep -c '^FAIL ' "$log")
	if [ "$run_status" -ne 0 ] && [ "$run_failed" -eq 0 ]; then
		run_failed=1
	fi
	passed=$((passed + run_passed))
	failed=$((failed + run_failed))
	[ "$run_status" -eq 0 ] || status=1
}

# The build checks' own tools, on fixtures assembled there (clang-19).
say "build-check tools"
checks_run check-tools-scs python3 "$ROOT/tests/check/scs_patch_sites_test.py"
checks_run check-tools-freestanding python3 "$ROOT/tests/check/freestanding_unwind_test.py"

# Each libFuzzer target for a fixed number of runs with a fixed seed.
say "fuzz smoke runs"
checks_run fuzz "$ROOT/scripts/fuzz/fuzz.sh" smoke

# The real module under coverage-guided fuzzing in one debug-kernel guest:
# a fixed number of inputs from the seeds, with a fixed seed.
say "kernel fuzz smoke run (debug kernel, KCOV)"
checks_run kernel-fuzz "$ROOT/scripts/fuzz/kernel-fuzz.sh" smoke

# modinfo on the host, then the checks inside the guest, on each kernel of
# both generations, Linux 6.1 and then 6.12: Debian's (gcc), gki (built
# like a device's: clang, kCFI, shadow call stack, BTI, PAC, LTO, 16 KB
# pages), debug (the same with lockdep, KASAN, UBSAN, kmemleak, KCOV and
# fault injection) and kcsan (the data-race detector). The first make test
# builds the six of ours (1 to 5 minutes each on 15 cores, 8 or more on 2);
# later ones reuse them.
for kernel in debian gki debug kcsan debian-6.12 gki-6.12 debug-6.12 kcsan-6.12; do
	say "target tests on the $kernel kernel (modinfo, then the QEMU guest)"
	checks_run "guest-$kernel" make --no-print-directory -C "$ROOT" guest-test KERNEL="$kernel"
done

# The keys the host tests expect refused, against the Linux sources and the
# binaries they come from (fetched by now for the guests).
say "reserved keys against their sources"
checks_run reserved-keys "$ROOT/scripts/check/check-reserved-keys.sh"

# A short bench boot on Debian's kernel and on gki (16 KB pages, BTI and
# PAC enforced) of each generation, on each clock: the bench still boots on
# its guest's CPU, runs to its end and prints every figure. No figure is
# judged.
for kernel in debian gki debian-6.12 gki-6.12; do
	say "quick bench on the $kernel kernel (it runs and prints its figures; speed is not judged)"
	checks_run "bench-$kernel" make --no-print-directory -C "$ROOT" bench KERNEL="$kernel" BENCH_QUICK=1
done

say "device-tree binding (dt-schema)"
checks_run dt-binding make --no-print-directory -C "$ROOT" dt-check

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
