// SPDX-License-Identifier: GPL-2.0
/*
 * A test module for the guest on a kernel that patches the shadow call
 * stack in at module load (CONFIG_DYNAMIC_SCS). Two parameters, read
 * through sysfs:
 *
 *   text  write "START END" (a module's text, from /proc/kallsyms), read
 *         back how many paciasp, autiasp, shadow-stack pushes and pops that
 *         range holds: what the kernel left of each signing instruction
 *   call  read: calls snprintf_s (libc_sec_dlkm's, C++ code) with
 *         interrupts off and tells where its return address went: the
 *         function at the shadow-stack slot x18 pointed to before the call,
 *         and whether x18 came back to it
 *
 * The encodings are those the kernel patches (arch/arm64/kernel/pi/patch-scs.c).
 */
#include <linux/irqflags.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>

#define PACIASP	 0xd503233f
#define AUTIASP	 0xd50323bf
#define SCS_PUSH 0xf800865e /* str x30, [x18], #8 */
#define SCS_POP	 0xf85f8e5e /* ldr x30, [x18, #-8]! */

int snprintf_s(char *dest, size_t dest_max, size_t count, const char *format, ...);

static unsigned int counts[4];

static int text_set(const char *val, const struct kernel_param *kp)
{
	unsigned long start, end;
	const u32 *word;

	if (sscanf(val, "%lx %lx", &start, &end) != 2 || start >= end || (start | end) & 3)
		return -EINVAL;
	memset(counts, 0, sizeof(counts));
	for (word = (const u32 *)start; word < (const u32 *)end; word++) {
		switch (le32_to_cpu(*word)) {
		case PACIASP:
			counts[0]++;
			break;
		case AUTIASP:
			counts[1]++;
			break;
		case SCS_PUSH:
			counts[2]++;
			break;
		case SCS_POP:
			counts[3]++;
			break;
		}
	}
	return 0;
}

static int text_get(char *buffer, const struct kernel_param *kp)
{
	return sysfs_emit(buffer, "paciasp %u autiasp %u push %u pop %u\n", counts[0], counts[1], counts[2], counts[3]);
}

static const struct kernel_param_ops text_ops = {
	.set = text_set,
	.get = text_get,
};
module_param_cb(text, &text_ops, NULL, 0600);

/* Whether the kernel patched this module's own signing: only then does a
 * task have a shadow stack to look at. */
static bool scs_probe_patched(const void *fn)
{
	const u32 *word = fn;
	int i;

	for (i = 0; i < 16; i++) {
		if (le32_to_cpu(word[i]) == SCS_PUSH)
			return true;
		if (le32_to_cpu(word[i]) == PACIASP)
			return false;
	}
	return false;
}

static noinline int scs_probe_call(char *buffer, const struct kernel_param *kp)
{
	char formatted[16];
	char where[KSYM_SYMBOL_LEN];
	unsigned long flags, before, after, slot;
	int n;

	if (!scs_probe_patched(scs_probe_call))
		return sysfs_emit(buffer, "no shadow stack: the kernel left paciasp as it is\n");
	local_irq_save(flags);
	asm volatile("mov %0, x18" : "=r"(before));
	*(volatile unsigned long *)before = 0;
	n = snprintf_s(formatted, sizeof(formatted), sizeof(formatted) - 1, "%s", "probe");
	asm volatile("mov %0, x18" : "=r"(after));
	slot = *(volatile unsigned long *)before;
	local_irq_restore(flags);
	sprint_symbol(where, slot);
	return sysfs_emit(buffer, "formatted %d \"%s\", slot %s, x18 %s\n", n, formatted, slot ? where : "untouched",
			  after == before ? "back" : "moved");
}

static const struct kernel_param_ops call_ops = {
	.get = scs_probe_call,
};
module_param_cb(call, &call_ops, NULL, 0400);

MODULE_DESCRIPTION("sensorevent guest test: the shadow call stack the kernel patches in");
MODULE_LICENSE("GPL");
