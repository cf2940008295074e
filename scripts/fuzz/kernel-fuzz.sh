#!/bin/bash
# Coverage-guided fuzzing of the real module inside QEMU guests, on the
# debug kernel (KASAN, lockdep, kmemleak, UBSAN, fault injection, KCOV):
# tests/kfuzz/kernel_fuzz.cpp with libFuzzer for aarch64, guided by the
# module's own KCOV coverage.
#
#   kernel-fuzz.sh run MINUTES [JOBS]  JOBS guests (one CPU each) for about
#                      MINUTES, in rounds of ROUND_MINUTES (default 10): each
#                      round starts every guest from the corpus on the host
#                      and adds what they found to it
#   kernel-fuzz.sh smoke  one guest, KFUZZ_SMOKE_RUNS (300) inputs from the
#                      seeds alone with seed 1; PASS/FAIL lines
#   kernel-fuzz.sh replay [FILE...]  the inputs (or else the seeds) once each,
#                      every operation and its result shown, then the kmemleak scan
#   kernel-fuzz.sh sites  the module's coverage sites and which the corpus
#                      reached (replays nothing: the coverage of the runs)
#
# The corpus, the findings and each run's logs live on the host, outside
# the guest and the clone: ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/
# kernel-fuzz/{corpus,findings,runs} (KFUZZ_STORE). A finding is a folder with the input,
# the fuzzer's log (the kernel's report) and the console log. The builds go
# to build/kfuzz (KFUZZ_BUILD); each run boots a copy of what it built.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KFUZZ_BUILD:-$ROOT/build/kfuzz}
STORE=${KFUZZ_STORE:-${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/kernel-fuzz}
CORPUS=$STORE/corpus
FINDINGS=$STORE/findings
MODULES=$ROOT/build/module/debug
GUEST=$BUILD/guest
CPU="max,pauth-impdef=on"
ROUND_MINUTES=${ROUND_MINUTES:-10}
SMOKE_RUNS=${KFUZZ_SMOKE_RUNS:-300}

say() { printf 'kernel-fuzz: %s\n' "$*"; }
die() {
	say "$*"
	exit 1
}

# The debug kernel, the modules built for it, libFuzzer, the harness, its
# 32-bit helper, the dictionary and the guest image.
prepare() {
	local kdir archive log
	mkdir -p "$BUILD" "$CORPUS" "$FINDINGS"
	kdir=$("$ROOT/scripts/kernel/build-kernel.sh" debug) || die "the debug kernel did not build"
	grep -qx 'CONFIG_KCOV_INSTRUMENT_ALL=y' "$kdir/.config" || die "$kdir has no KCOV"
	log=$BUILD/module.log
	if ! make --no-print-directory -C "$ROOT" module KDIR="$kdir" ARCH=arm64 LLVM=-19 MODULE_OUT="$MODULES" >"$log" 2>&1; then
		tail -n 30 "$log"
		die "the modules did not build (log: $log)"
	fi
	archive=$("$ROOT/scripts/fuzz/fetch-libfuzzer.sh") || die "no libFuzzer for aarch64"
	local flags=(-static -O2 -std=c++20 -Wall -Wextra -Werror -I"$ROOT/include" -I"$ROOT")
	aarch64-linux-gnu-g++ "${flags[@]}" -o "$BUILD/sensorevent-kfuzz" "$ROOT/tests/kfuzz/kernel_fuzz.cpp" \
		-Wl,--whole-archive "$archive" -Wl,--no-whole-archive -pthread || die "the harness did not build"
	# Segments on their own 64 KB pages: safe on any page size.
	arm-linux-gnueabihf-g++ "${flags[@]}" -Wl,-z,max-page-size=0x10000 -o "$BUILD/sensorevent-kfuzz32" \
		"$ROOT/tests/kfuzz/compat_helper.cpp" || die "the 32-bit helper did not build"
	g++ -std=c++20 -Wall -Wextra -Werror -I"$ROOT/include" -I"$ROOT" -o "$BUILD/make_dictionary" \
		"$ROOT/tests/kfuzz/make_dictionary.cpp" || die "the dictionary generator did not build"
	"$BUILD/make_dictionary" >"$BUILD/kernel_fuzz.dict"
	local kroot
	kroot=$(dirname "$(dirname "$(dirname "$("$ROOT/scripts/kernel/fetch-kernel.sh")")")") || die "no busybox"
	GUEST_IMAGE=$kdir/arch/arm64/boot/Image GUEST_CPU=$CPU GUEST_EXTRA_MODULES=$kdir/lib/test_ubsan.ko \
		"$ROOT/scripts/guest/make-guest.sh" "$kroot" "$GUEST" "$MODULES" \
		"$BUILD/sensorevent-kfuzz" "$BUILD/sensorevent-kfuzz32" >"$BUILD/make-guest.log" 2>&1 ||
		{
			cat "$BUILD/make-guest.log"
			die "the guest image was not made"
		}
	sites >"$BUILD/sites"
	debug_copy "$kdir"
}

# The same module built with -g, for source lines: clang schedules a few
# instructions differently with it, so the lines are used only when every
# coverage call sits at the same offset as in the fuzzed module.
debug_copy() {
	local out=$BUILD/module-g
	rm -f "$BUILD/lines.ko"
	KCFLAGS=-g make --no-print-directory -C "$ROOT" module KDIR="$1" ARCH=arm64 LLVM=-19 MODULE_OUT="$out" \
		>"$BUILD/module-g.log" 2>&1
	[ -s "$out/sensorevent.ko" ] || return 0
	if cmp -s <(MODULES=$out sites) "$BUILD/sites"; then
		ln -sf "$out/sensorevent.ko" "$BUILD/lines.ko"
	else
		say "the -g build moves coverage calls: unreached sites are shown without source lines"
	fi
}

# The module's coverage sites: "SECTION OFFSET KIND FUNCTION" for each call
# of __sanitizer_cov_trace_pc in sensorevent.ko (the offset of the call).
# KIND says what the block behind the call is when it is a checker's own:
# "ubsan" (it calls a __ubsan_handle_ report), "warn" (a WARN's brk
# #0x800), else "-".
sites() {
	llvm-objdump-19 -dr -C --no-show-raw-insn "$MODULES/sensorevent.ko" | awk '
		function flush() { if (site != "") printf "%s %s %s %s\n", sec, site, kind, sfn; site = "" }
		/^Disassembly of section / { flush(); sec = $4; sub(/:$/, "", sec) }
		/^[0-9a-f]+ <.*>:$/ { flush(); fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn) }
		/R_AARCH64_CALL26[ \t]+__sanitizer_cov_trace_pc$/ {
			flush()
			off = $1; sub(/:$/, "", off); sub(/^0+/, "", off); if (off == "") off = "0"
			site = "0x" off; kind = "-"; sfn = fn; open = 1
			next
		}
		open && /R_AARCH64_CALL26[ \t]+__ubsan_handle_/ { kind = "ubsan" }
		open && /[ \t]brk[ \t]+#0x800/ { kind = "warn" }
		open && /^ +[0-9a-f]+:[ \t]+(b|b\.[a-z]+|cbz|cbnz|tbz|tbnz|ret)[ \t]/ { open = 0 }
		END { flush() }'
}

# What a run boots and maps its coverage with, copied into $RUN/image, so
# that a build meanwhile (a smoke run, say) changes nothing in it.
freeze() {
	IMAGE=$RUN/image
	mkdir -p "$IMAGE"
	cp -L "$GUEST/vmlinuz" "$GUEST/initramfs.cpio.gz" "$GUEST/sensorevent-two.dtb" "$BUILD/sites" \
		"$BUILD/kernel_fuzz.dict" "$MODULES/sensorevent.ko" "$IMAGE/"
	if [ -e "$BUILD/lines.ko" ]; then cp -L "$BUILD/lines.ko" "$IMAGE/"; fi
}

# One guest: guest NAME MODE SECONDS|RUNS SEED [INPUT_DIR]. Packs the
# corpus (fuzz) or the inputs (replay) into a second initramfs archive,
# boots, and leaves the console in $RUN/NAME.log.
guest() {
	local name=$1 mode=$2 amount=$3 seed=$4 inputs=${5:-}
	local extra=$RUN/$name.root limit args
	rm -rf "$extra"
	mkdir -p "$extra/kfuzz/corpus" "$extra/kfuzz/replay"
	cp "$IMAGE/kernel_fuzz.dict" "$extra/kfuzz/"
	case "$mode" in
	fuzz)
		find "$CORPUS" -maxdepth 1 -type f -exec cp -t "$extra/kfuzz/corpus/" {} +
		args="kfuzz.seconds=$amount"
		limit=$((amount + 900))
		;;
	smoke)
		args="kfuzz.runs=$amount"
		limit=900
		;;
	replay)
		cp "$inputs"/* "$extra/kfuzz/replay/"
		args=""
		limit=900
		;;
	esac
	(cd "$extra" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$RUN/$name.extra.gz"
	cat "$IMAGE/initramfs.cpio.gz" "$RUN/$name.extra.gz" >"$RUN/$name.initramfs.gz"
	rm -rf "$extra" "$RUN/$name.extra.gz"
	timeout "$limit" qemu-system-aarch64 -M virt -cpu "$CPU" -m 1024 -smp 2 -nographic -nic none -no-reboot \
		-kernel "$IMAGE/vmlinuz" -initrd "$RUN/$name.initramfs.gz" -dtb "$IMAGE/sensorevent-two.dtb" \
		-append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4 log_buf_len=8M kasan_multi_shot guest=kfuzz kfuzz.mode=$mode kfuzz.seed=$seed $args" \
		</dev/null 2>&1 | tr -d '\r' >"$RUN/$name.log"
	rm -f "$RUN/$name.initramfs.gz"
}

# The kernel's reports on the console (errors and worse reach it; the
# driver's own lines do not).
REPORT='BUG:|WARNING:|UBSAN:|Unable to handle kernel|Internal error|Kernel panic|kernel BUG at|INFO: task .* blocked|soft lockup|CFI failure|possible circular locking'

# The console's kernel reports, without the fuzzer's own lines and the
# reports test_ubsan makes on purpose.
console_reports() {
	grep -v '^kfuzz-' "$1" | sed '/kfuzz: test_ubsan reports on purpose: begin/,/kfuzz: test_ubsan reports on purpose: end/d' |
		grep -E "$REPORT"
}

# What one guest brought back: new inputs into $KEEP (the corpus, for a
# run), findings with
# their logs, the coverage lines into $RUN/coverage. Prints the number of
# findings.
collect() {
	local name=$1 log=$RUN/$1.log found=0 kind file hexdata dir
	while read -r _ kind file hexdata; do
		case "$kind" in
		corpus)
			[ -e "$KEEP/$file" ] || printf "%s" "$hexdata" | perl -ne "print pack(\"H*\", \$_)" >"$KEEP/$file"
			;;
		finding)
			dir=$FINDINGS/$(date +%Y%m%d-%H%M%S)-$name-$file
			mkdir -p "$dir"
			printf "%s" "$hexdata" | perl -ne "print pack(\"H*\", \$_)" >"$dir/input"
			sed -n '/^kfuzz-log begin$/,/^kfuzz-log end$/{/^kfuzz-log \(begin\|end\)$/d;s/^kfuzz-log //p}' "$log" >"$dir/fuzzer.log"
			cp "$log" "$dir/console.log"
			found=$((found + 1))
			;;
		esac
	done < <(grep -E '^kfuzz-file (corpus|finding) [^ ]+ [0-9a-f]*$' "$log")
	grep -E '^kfuzz-cov ' "$log" | cut -d' ' -f2- >>"$RUN/coverage"
	# Reports wholly in the core kernel: counted apart, with their guest.
	grep -E '^kfuzz-core ' "$log" | sed "s/^kfuzz-core /$name: /" >>"$RUN/core-reports"
	# A guest that died (the console is all there is), or a report while
	# the modules were unloaded (the run's inputs are in the corpus).
	if ! grep -q '^kfuzz: done$' "$log" || { [ "$found" -eq 0 ] && grep -qE '^kfuzz: (unload: |kmemleak: [0-9])' "$log"; }; then
		dir=$FINDINGS/$(date +%Y%m%d-%H%M%S)-$name-console
		mkdir -p "$dir"
		cp "$log" "$dir/console.log"
		found=$((found + 1))
	fi
	echo "$found"
}

# "N reports wholly in the core kernel" from the run's file.
core_summary() {
	local n=0
	[ -s "$RUN/core-reports" ] && n=$(grep -cE ": ($REPORT)" "$RUN/core-reports")
	if [ "$n" -eq 0 ]; then
		say "no report wholly in the core kernel"
		return
	fi
	say "$n reports wholly in the core kernel (no frame or task of ours), in $RUN/core-reports:"
	grep -E ": ($REPORT)" "$RUN/core-reports" | cut -d' ' -f2- | sort | uniq -c | sed 's/^/kernel-fuzz:   /'
}

stat_of() { # LOG NAME
	sed -n "s/^kfuzz-stat $2 //p" "$1" | tail -n 1
}

# Reached against all: "SECTION reached/total" per section and the sites
# never reached, with their function.
coverage_summary() {
	local reached=$1
	sort -u "$reached" -o "$reached"
	awk -v out="$2" '
		NR == FNR { hit[$1 " " $2] = 1; next }
		{ total[$1]++; all++; if (($1 " " $2) in hit) { got[$1]++; n++ } else { missed[$3]++; print > out } }
		END {
			for (s in total) printf "kernel-fuzz: coverage %s: %d of %d sites\n", s, got[s], total[s]
			for (k in missed) printf "kernel-fuzz: unreached %s sites: %d\n", k == "-" ? "plain" : k, missed[k]
			printf "kernel-fuzz: coverage: %d of %d module sites reached\n", n, all
		}' "$reached" "$IMAGE/sites"
	[ -e "$IMAGE/lines.ko" ] || return 0
	# The source line of each unreached call in .text.
	local sec off kind fn line
	while read -r sec off kind fn; do
		line=""
		[ "$sec" = .text ] && line=$(llvm-addr2line-19 -e "$IMAGE/lines.ko" -i "$off" | head -n 1 | sed "s|^$ROOT/||")
		echo "$sec $off $kind ${line:-?} $fn"
	done <"$2" >"$2.lines"
	mv "$2.lines" "$2"
}

run() {
	local minutes=${1:-60} jobs=${2:-4} deadline round=0 i started ended execs=0 busy=0 findings=0 n
	prepare
	RUN=$STORE/runs/$(date +%Y%m%d-%H%M%S)
	KEEP=$CORPUS
	mkdir -p "$RUN"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	say "$jobs guests for $minutes min (rounds of $ROUND_MINUTES min); corpus $CORPUS ($(find "$CORPUS" -type f | wc -l) inputs); logs $RUN"
	started=$(date +%s)
	deadline=$((started + minutes * 60))
	# Each round boots and replays the corpus first: a round shorter than
	# three minutes would do little else (but one round runs, a minute at
	# least).
	while [ "$round" -eq 0 ] || [ "$(date +%s)" -lt $((deadline - 180)) ]; do
		round=$((round + 1))
		local seconds=$((ROUND_MINUTES * 60)) left=$((deadline - $(date +%s) - 60))
		[ "$left" -lt "$seconds" ] && seconds=$left
		[ "$seconds" -ge 60 ] || seconds=60
		for i in $(seq 1 "$jobs"); do
			guest "r$round-g$i" fuzz "$seconds" "$((round * 1000 + i))" &
		done
		wait
		for i in $(seq 1 "$jobs"); do
			local log=$RUN/r$round-g$i.log units time
			n=$(collect "r$round-g$i")
			findings=$((findings + n))
			units=$(stat_of "$log" number_of_executed_units)
			time=$(sed -n 's/^kfuzz-stat average_exec_per_sec //p' "$log" | tail -n 1)
			execs=$((execs + ${units:-0}))
			busy=$((busy + seconds))
			say "round $round guest $i: ${units:-?} inputs, ${time:-?}/s, $n findings"
		done
		say "round $round ($(date +%T)): corpus $(find "$CORPUS" -type f | wc -l) inputs, $(sort -u "$RUN/coverage" | wc -l) module sites reached so far"
	done
	ended=$(date +%s)
	say "$execs inputs in $((ended - started)) s on $jobs guests: $((execs / (ended - started > 0 ? ended - started : 1))) inputs/s together, $((execs / (busy > 0 ? busy : 1))) a guest"
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	say "unreached sites: $RUN/unreached"
	core_summary
	report_findings "$findings"
}

# One line: what the kernel reported, or how the guest ended.
finding_summary() {
	local dir=$1 line
	line=$(sed -n '/^kfuzz: kernel report/{n;p;q}' "$dir/fuzzer.log" 2>/dev/null)
	[ -n "$line" ] || line=$(grep -m1 -E '^kfuzz: (kmemleak: [0-9]|the fuzzer is stuck|unload: )' "$dir/console.log")
	[ -n "$line" ] || line=$(console_reports "$dir/console.log" | head -n 1)
	[ -n "$line" ] || line="the guest ended without finishing (see console.log)"
	echo "$line"
}

report_findings() {
	if [ "$1" -eq 0 ]; then
		say "no findings"
		return 0
	fi
	say "$1 findings:"
	local dir
	for dir in $(ls -td "$FINDINGS"/*/ | head -n "$1"); do
		say "  ${dir%/}: $(finding_summary "$dir")"
		[ -e "$dir/input" ] && say "    replay: make kernel-fuzz-replay INPUT=${dir%/}/input"
	done
	return 1
}

smoke() {
	local status=0 units found log
	prepare || return 1
	RUN=$BUILD/smoke
	KEEP=$RUN/corpus
	rm -rf "$RUN"
	mkdir -p "$KEEP"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	guest smoke smoke "$SMOKE_RUNS" 1
	log=$RUN/smoke.log
	grep -E '^(PASS|FAIL) ' "$log"
	found=$(collect smoke)
	units=$(stat_of "$log" number_of_executed_units)
	if [ "$found" -eq 0 ] && [ "${units:-0}" -ge "$SMOKE_RUNS" ]; then
		echo "PASS kernel-fuzz: $units inputs (seed 1) with no kernel report"
	else
		echo "FAIL kernel-fuzz: ${units:-0} of $SMOKE_RUNS inputs ran, $found findings (console: $log)"
		report_findings "$found" || true
		status=1
	fi
	if grep -q '^kfuzz: kmemleak: no leak once the modules are unloaded$' "$log"; then
		echo "PASS kernel-fuzz: kmemleak finds no leak once the modules are unloaded"
	else
		echo "FAIL kernel-fuzz: kmemleak: $(grep -m1 '^kfuzz: kmemleak' "$log" || echo 'no scan')"
		status=1
	fi
	# The coverage reaches libFuzzer only through the module's PCs: each
	# entry of the module must be among them after the seeds.
	local fn missing=""
	for fn in init_module cleanup_module sensorevent_probe sensorevent_remove event_write event_read event_ioctl \
		kglue_compat_ioctl sensorevent_notifier_call; do
		awk -v f="$fn" 'NR == FNR { hit[$1 " " $2] = 1; next } index($4, f) == 1 && ($1 " " $2) in hit { ok = 1 } END { exit !ok }' \
			"$RUN/coverage" "$IMAGE/sites" || missing="$missing $fn"
	done
	if [ -z "$missing" ]; then
		echo "PASS kernel-fuzz: the module's coverage shows every entry (load, probe, write, read, ioctl, compat ioctl, remove, unload)"
	else
		echo "FAIL kernel-fuzz: no coverage from$missing"
		status=1
	fi
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	core_summary
	return $status
}

replay() {
	prepare
	RUN=$BUILD/replay
	KEEP=$RUN/corpus
	rm -rf "$RUN"
	mkdir -p "$RUN/inputs" "$KEEP"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	local f
	for f in "$@"; do
		cp "$f" "$RUN/inputs/" || die "cannot read $f"
	done
	say "replaying $# inputs (console: $RUN/replay.log)"
	guest replay replay 0 1 "$RUN/inputs"
	sed -n '/^kfuzz-log begin$/,/^kfuzz-log end$/{/^kfuzz-log \(begin\|end\)$/d;s/^kfuzz-log //p}' "$RUN/replay.log"
	grep -E "^kfuzz: (kmemleak|the fuzzer)" "$RUN/replay.log"
	grep -E '^kfuzz-cov ' "$RUN/replay.log" | cut -d' ' -f2- >"$RUN/coverage"
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	console_reports "$RUN/replay.log"
	grep -q '^kfuzz: the fuzzer exited with status 0$' "$RUN/replay.log" &&
		grep -q '^kfuzz: kmemleak: no leak' "$RUN/replay.log" && ! console_reports "$RUN/replay.log" >/dev/null
}

case "${1:-}" in
run)
	shift
	run "$@"
	;;
smoke)
	smoke
	;;
replay)
	shift
	replay "$@"
	;;
sites)
	sites
	;;
*)
	echo "usage: $0 run MINUTES [JOBS] | smoke | replay FILE... | sites" >&2
	exit 2
	;;
esac
