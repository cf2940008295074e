# shellcheck shell=sh
# Sourced by the scripts that boot a guest.
# cpu_features_verdicts LABEL LOG PREFIX: on a CPU with BTI and pointer
# authentication (QEMU's max) the kernel must have turned both on, so that
# the modules run with them enforced; one PASS or FAIL line each, read from
# the lines of LOG that start with PREFIX (a grep pattern, may be empty).
cpu_features_verdicts() {
	for feature in "Branch Target Identification" "Address authentication"; do
		if grep -q "$3CPU features: detected: $feature" "$2"; then
			echo "PASS $1: the kernel enforces $feature"
		else
			echo "FAIL $1: the kernel did not turn on $feature"
		fi
	done
}
