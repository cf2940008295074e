// SPDX-License-Identifier: GPL-2.0
// Code that every kernel check has something to see in: an indirect call
// (kCFI), a call that spills the return address (shadow call stack, PAC)
// and memory accesses (KASAN). The Kbuild compiles it without the kernel's
// flags only to show that scripts/check/check-instrumentation.sh refuses it.
int uninstrumented_helper(int value);
int uninstrumented_apply(int (*op)(int), const int *values);

int uninstrumented_apply(int (*op)(int), const int *values)
{
	int first = op(values[0]);
	return uninstrumented_helper(first + values[1]) + 1;
}
