#!/bin/sh
# Usage: check-dt-binding.sh WORK_DIR [DTB...]
# Checks the device-tree binding of "tavek,sensorevent" with Debian's
# dt-schema tools, one PASS/FAIL line per check: the schema against the
# meta-schema (dt-doc-validate), its example, the fixtures of tests/dt
# (each says in its first line whether it is accepted or refused, and
# with which message) and the given trees, e.g. the guest's.
#
# dt-validate exits 0 whatever it finds: its output is the verdict. -m
# also reports nodes whose compatible no schema documents, which is how a
# misspelled compatible shows.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$1
shift
BINDINGS=$ROOT/Documentation/devicetree/bindings
SCHEMA=$BINDINGS/misc/tavek,sensorevent.yaml
status=0

pass() { echo "PASS dt-binding: $1"; }
fail() {
	echo "FAIL dt-binding: $1: $2"
	status=1
}
flat() { tr '\n' ' ' | sed 's/  */ /g'; }

mkdir -p "$WORK"

out=$(dt-doc-validate -u "$BINDINGS" "$SCHEMA" 2>&1)
if [ $? -eq 0 ] && [ -z "$out" ]; then
	pass "the schema is valid against dt-schema's meta-schema"
else
	fail "the schema is valid against dt-schema's meta-schema" "$(echo "$out" | flat)"
fi

# The processed schema: dt-schema's core schemas and ours.
if ! out=$(dt-mk-schema -j -o "$WORK/processed-schema.json" "$BINDINGS" 2>&1); then
	fail "dt-mk-schema processes the bindings" "$(echo "$out" | flat)"
	exit 1
fi

documented=$(dt-check-compatible -s "$WORK/processed-schema.json" tavek,sensorevent tavek,sensorevnt 2>&1)
if [ "$documented" = "tavek,sensorevent" ]; then
	pass "tavek,sensorevent is documented, a misspelling is not"
else
	fail "tavek,sensorevent is documented, a misspelling is not" "$(echo "$documented" | flat)"
fi

# validate NAME DTB: our node's lines of dt-validate in $lines; $matched
# says whether our schema was applied to it.
validate() {
	all=$(dt-validate -m -M -s "$WORK/processed-schema.json" "$2" 2>&1 | sed -E "s|^[^ ]*$(basename "$2")(:[0-9]+:[0-9]+)?: ||")
	lines=$(echo "$all" | grep -E '^[^ ]*sensorevent[0-9]*: |From schema: .*tavek,sensorevent' |
		grep -v 'matched on schema' || true)
	matched=$(echo "$all" | grep -A 1 -E '^[^ ]*sensorevent[0-9]*: matched on schema' | grep -c 'misc/tavek,sensorevent.yaml')
}

accepts() { # <name> <dtb>
	validate "$1" "$2"
	if [ -z "$lines" ] && [ "$matched" -gt 0 ]; then
		pass "$1 is accepted"
	elif [ "$matched" -eq 0 ]; then
		fail "$1 is accepted" "the schema did not apply to any node"
	else
		fail "$1 is accepted" "$(echo "$lines" | flat)"
	fi
}

dt-extract-example "$SCHEMA" >"$WORK/example.dts"
if dtc -q -I dts -O dtb -o "$WORK/example.dtb" "$WORK/example.dts" 2>"$WORK/dtc.log"; then
	accepts "the schema's own example" "$WORK/example.dtb"
else
	fail "the schema's own example compiles" "$(flat <"$WORK/dtc.log")"
fi

for dts in "$ROOT"/tests/dt/*.dts; do
	name=$(basename "$dts" .dts)
	verdict=$(sed -n '1s|^// ||p' "$dts")
	if ! dtc -q -I dts -O dtb -o "$WORK/$name.dtb" "$dts" 2>"$WORK/dtc.log"; then
		fail "tests/dt/$name.dts compiles" "$(flat <"$WORK/dtc.log")"
		continue
	fi
	case "$verdict" in
	accepted:*)
		accepts "tests/dt/$name.dts (${verdict#accepted: })" "$WORK/$name.dtb"
		;;
	refused:*)
		want=${verdict#refused: }
		validate "$name" "$WORK/$name.dtb"
		if echo "$lines" | grep -q -F -- "$want"; then
			pass "tests/dt/$name.dts is refused: $want"
		else
			fail "tests/dt/$name.dts is refused: $want" "dt-validate said: $(echo "$lines" | flat)"
		fi
		;;
	*)
		fail "tests/dt/$name.dts" "its first line says neither accepted: nor refused:"
		;;
	esac
done

# Real trees: the checks of our schema only (-l); the rest of a board's
# tree is the board's business.
for dtb in "$@"; do
	all=$(dt-validate -M -l tavek,sensorevent -s "$WORK/processed-schema.json" "$dtb" 2>&1)
	errors=$(echo "$all" | grep -v -E 'matched on schema|devicetree.org/schemas/misc/tavek,sensorevent.yaml#' || true)
	nodes=$(echo "$all" | grep -c 'matched on schema')
	if [ -z "$errors" ] && [ "$nodes" -gt 0 ]; then
		pass "$(basename "$dtb"): its $nodes sensorevent node(s) follow the binding"
	else
		fail "$(basename "$dtb") follows the binding" "nodes matched $nodes; $(echo "$errors" | flat)"
	fi
done
exit $status
