// SPDX-License-Identifier: GPL-2.0
// A function that calls another, so that it saves its return address and,
// with pointer authentication, signs it. The Kbuild compiles it natively
// twice for a kernel that patches the shadow call stack in at load, to
// show that scripts/check/check-module.sh refuses both: without unwind
// tables (the kernel cannot find its paciasp) and with the compiler's own
// shadow-stack pushes (on a CPU with PAC or BTI a task has no shadow stack).
void signed_calls_callee(int *slot);
int signed_calls_caller(int *slot);

int signed_calls_caller(int *slot)
{
	signed_calls_callee(slot);
	return *slot + 1;
}
