# shellcheck shell=sh
# Sourced by the scripts that boot a guest.
# cpu_features_verdicts LABEL LOG PREFIX [CPU [CMDLINE]]: on a CPU with BTI
# and pointer authentication (QEMU's max) the kernel must have turned both
# on, so that the modules run with them enforced. A feature the CPU's
# options take away (max,pauth=off) or the kernel's command line turns off
# (arm64.nobti, arm64.nopauth) must have stayed off. One PASS or FAIL line
# each, read from the lines of LOG that start with PREFIX (a grep pattern,
# may be empty).
cpu_features_verdicts() {
	for feature in "Branch Target Identification" "Address authentication"; do
		off=""
		case "$feature:,${4:-max},:${5:-}" in
		Branch*:*arm64.nobti*) off="turned off by arm64.nobti" ;;
		Address*:*,pauth=off,*) off="on a CPU without it" ;;
		Address*:*arm64.nopauth*) off="turned off by arm64.nopauth" ;;
		esac
		if [ -n "$off" ]; then
			if grep -q "$3CPU features: detected: $feature" "$2"; then
				echo "FAIL $1: the kernel turned on $feature, $off"
			else
				echo "PASS $1: the kernel leaves $feature off, $off"
			fi
		elif grep -q "$3CPU features: detected: $feature" "$2"; then
			echo "PASS $1: the kernel enforces $feature"
		else
			echo "FAIL $1: the kernel did not turn on $feature"
		fi
	done
}
