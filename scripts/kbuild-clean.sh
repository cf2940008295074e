#!/bin/sh
# Usage: kbuild-clean.sh DIR
# Removes what a Kbuild run of the kernel's external-module interface
# (`make -C KDIR M=DIR modules`) leaves in DIR, for a make clean that names
# no kernel: the files Kbuild's own clean of an external module finds (the
# top-level Makefile of Linux 6.1 and 6.12, target clean with KBUILD_EXTMOD:
# objects, modules, .cmd files and the lists of modpost), the refusal
# reasons of our Kbuild's self-checks, and the folders of objects left
# empty. Sources are never matched: every pattern is a build product's.
set -eu
dir=$1
[ -d "$dir" ] || exit 0
find "$dir" \( -name '*.[aios]' -o -name '*.rsi' -o -name '*.ko' -o -name '.*.cmd' -o -name '*.lst' \
	-o -name '*.mod' -o -name '*.mod.c' -o -name '*.symtypes' -o -name '*.symversions' \
	-o -name '*.dwo' -o -name '*.su' -o -name '*.gcno' -o -name '*.ll' -o -name '*.o.why' -o -name '*.refused' -o -name '*.refused.why' \
	-o -name '.tmp_*' -o -name '*.tmp' -o -name '*.d' \) -type f -exec rm -f {} +
rm -f "$dir/Module.symvers" "$dir/modules.order" "$dir/modules.nsdeps" "$dir/compile_commands.json"
find "$dir" -mindepth 1 -type d -empty -delete
