#!/bin/bash
# The libFuzzer targets of tests/fuzz, built in build/fuzz (clang, ASan and
# UBSan, FUZZ=ON).
#
#   fuzz.sh build          configure and build the fuzzers
#   fuzz.sh run SECONDS    each fuzzer for SECONDS on its corpus in
#                          build/fuzz/corpus/<name>; prints exec/s; crashes
#                          land in build/fuzz/artifacts/
#   fuzz.sh smoke          each fuzzer from an empty corpus with -seed=1 and
#                          a fixed run count (10-20 s each); one PASS or FAIL
#                          line per fuzzer, logs in build/test-logs/
#
# Exits non-zero if a build failed or any fuzzer did not exit 0.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build/fuzz
LOGS=$ROOT/build/test-logs

say() { printf 'fuzz: %s\n' "$*"; }

# Run counts for the smoke run: about 10-20 s each on one core.
declare -A SMOKE_RUNS=(
	[snprintf_s_fuzz]=1000000
	[device_fuzz]=150000
)

# The flags of one fuzzer, into the array flags.
#
# device_fuzz: the model keeps every removed device object (to catch late
# uses), so an input that unbinds and binds always ends with more
# allocations than frees, and libFuzzer's leak check would run after nearly
# most inputs at half the speed. The driver allocates only through devm,
# which the fuzzer checks itself.
flags_of() {
	flags=()
	case "$1" in
	device_fuzz) flags=(-detect_leaks=0) ;;
	esac
}

build() {
	say "building in $BUILD"
	if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DFUZZ=ON -DSANITIZE=address \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >"$LOGS/fuzz-build.log" 2>&1 ||
		! cmake --build "$BUILD" -j "$(nproc)" --target fuzzers >>"$LOGS/fuzz-build.log" 2>&1; then
		tail -n 30 "$LOGS/fuzz-build.log"
		say "build FAILED (log: $LOGS/fuzz-build.log)"
		return 1
	fi
}

fuzzers() {
	local src
	for src in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
		basename "$src" .cpp
	done
}

# The figure from libFuzzer's -print_final_stats=1.
stat_of() {
	sed -n "s/^stat::$2: *//p" "$1" | tail -n 1
}

mkdir -p "$LOGS"
mode=${1:-}
status=0
case "$mode" in
build)
	build || exit 1
	;;
run)
	seconds=${2:-60}
	build || exit 1
	for name in $(fuzzers); do
		corpus=$BUILD/corpus/$name
		artifacts=$BUILD/artifacts
		mkdir -p "$corpus" "$artifacts"
		log=$LOGS/fuzz-$name.log
		say "$name for $seconds s (corpus $corpus)"
		flags_of "$name"
		"$BUILD/$name" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
			-artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1
		rc=$?
		runs=$(stat_of "$log" number_of_executed_units)
		rate=$(stat_of "$log" average_exec_per_sec)
		if [ "$rc" -eq 0 ]; then
			say "$name: ${runs:-?} runs, ${rate:-?} exec/s, corpus $(find "$corpus" -type f | wc -l) inputs"
		else
			grep -E -A 30 '^[a-z_]+: invariant broken|ERROR: (libFuzzer|AddressSanitizer)|runtime error' "$log" |
				head -n 40
			say "$name FAILED (exit $rc after ${runs:-?} runs; log $log; input in $artifacts/)"
			status=1
		fi
	done
	;;
smoke)
	build || exit 1
	for name in $(fuzzers); do
		runs=${SMOKE_RUNS[$name]:-10000}
		log=$LOGS/fuzz-$name.log
		mkdir -p "$BUILD/artifacts"
		flags_of "$name"
		"$BUILD/$name" "${flags[@]}" -runs="$runs" -seed=1 -print_final_stats=1 \
			-artifact_prefix="$BUILD/artifacts/smoke-$name-" >"$log" 2>&1
		rc=$?
		rate=$(stat_of "$log" average_exec_per_sec)
		if [ "$rc" -eq 0 ]; then
			echo "PASS fuzz $name ($runs runs, ${rate:-?} exec/s)"
		else
			grep -E -A 30 '^[a-z_]+: invariant broken|ERROR: (libFuzzer|AddressSanitizer)|runtime error' "$log" |
				head -n 40
			echo "FAIL fuzz $name (exit $rc; log $log)"
			status=1
		fi
	done
	;;
*)
	echo "usage: $0 build | run SECONDS | smoke" >&2
	exit 2
	;;
esac
exit $status
