// SPDX-License-Identifier: GPL-2.0
// Control commands: a report trigger and an info string of the caller's,
// short of speaking for the kernel.
#include "kernel_api/compiler.h"
#include "kernel_api/errno.h"
#include "kernel_api/printk.h"
#include "kernel_api/string.h"
#include "sensorevent/log_string.h"
#include "sensorevent/reserved_keys.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

static constexpr const char SENSOREVENT_REPORT_STRING[] = "sensorevent_report=true";

long event_ioctl(file * /*filp*/, unsigned int cmd, unsigned long arg)
{
	_printk("%s: sensor event ioctl enter, data addr: %ld\n", __func__, static_cast<long>(arg));

	if (!read_once(g_event_pdata)) {
		_printk("%s: sensor event ioctl error: g_event_pdata = null\n", __func__);
		return -EBUSY;
	}

	if (cmd == SENSOREVENT_REPORT_EVENT) {
		_printk("%s: sensor event report event\n", __func__);
		return sensorevent_notifier_call(SENSOREVENT_REPORT_EVENT, SENSOREVENT_REPORT_STRING);
	}
	if (cmd != SENSOREVENT_INFO_EVENT) {
		_printk("%s: unsupport cmd\n", __func__);
		return -EINVAL;
	}

	// The info command: the string is taken whole or not at all, into a
	// copy of this call's own, which is what it logs and sends whatever
	// other calls do meanwhile; a copy that fails leaves the event buffer
	// as it was. The last character ends a string of ENVP_LENTH.
	char info[ENVP_LENTH + 1];
	size_t copied = ENVP_LENTH - copy_from_user(info, user_in(arg), ENVP_LENTH);
	// A short copy may stop short of the fault: arm64 loads 64 bytes at a
	// time and stores none of a load that faults. A copy that got
	// anywhere goes on a byte at a time, which copies every byte that can
	// be read. One that copied nothing found the first byte unreadable
	// (the kernel copies at least one byte when it can).
	if (copied != 0) {
		while (copied < ENVP_LENTH && copy_from_user(info + copied, user_in(arg + copied), 1) == 0)
			++copied;
	}
	size_t not_copied = ENVP_LENTH - copied;
	info[ENVP_LENTH] = '\0';

	// A string that ends before the unreadable part is whole; one that
	// runs into it is not, and neither is nothing at all.
	if (not_copied != 0 && strnlen(info, copied) == copied) {
		_printk("%s: ret = %d, sensor event info copy failed\n", __func__, static_cast<int>(not_copied));
		return -EFAULT;
	}

	// Listeners keep the last value of a repeated key and the kernel's
	// own keys come before and after ours: a string carrying one of them
	// would speak for the kernel. It is not sent, and the event buffer
	// keeps what it held.
	if (const reserved_key *key = reserved_key_of(info)) {
		_printk("%s: sensor event info refused, reserved key %s%s\n", __func__, key->name,
			key->prefix ? "*" : "");
		return -EINVAL;
	}

	{
		log_string shown(info);
		_printk("%s: ret = %d, sensor event info event(%s)\n", __func__, static_cast<int>(not_copied),
			shown.str());
	}
	return sensorevent_notifier_call(SENSOREVENT_INFO_EVENT, info, envp_publish::always);
}
