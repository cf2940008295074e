// SPDX-License-Identifier: GPL-2.0
// Status write: a writer announces one of the fixed KEY=value states.
#include "kernel_api/errno.h"
#include "kernel_api/printk.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

static constexpr const char *g_status_strings[] = {
	"receiver_status=on", "receiver_status=off", "tof_status=on",
	"tof_status=off",     "speaker_status=on",   "speaker_status=off",
};

// Whole-string equality, terminating NUL included: no trimming, no case
// folding, no prefixes. Returns the accepted string itself, or null.
static const char *status_string_of(const char *str)
{
	for (const char *status : g_status_strings) {
		if (strcmp(str, status) == 0)
			return status;
	}
	return nullptr;
}

struct status_taken {
	bool copied;
	const char *status; // the accepted string, null when the bytes are none
};

// The n bytes at buf, up to their first NUL, judged in a copy of this
// call's own: what other writers do meanwhile cannot change it. The copy
// lives in this frame only, gone before the notifier puts its own 1024
// bytes on the stack.
[[gnu::noinline]] static status_taken take_status(user_in buf, size_t n)
{
	char bytes[ENVP_LENTH + 1];

	if (copy_from_user(bytes, buf, n) != 0)
		return {false, nullptr};
	bytes[n] = '\0';
	return {true, status_string_of(bytes)};
}

ssize_t event_write(file * /*filp*/, user_in buf, size_t count, loff_t *pos)
{
	_printk("%s: enter\n", __func__);

	// Every write discards the string before it, whatever its outcome.
	// The buffer gets this call's string only once listeners have heard
	// it, so a write that fails leaves nothing readable.
	event_buffer_clear();

	size_t n = count < ENVP_LENTH ? count : ENVP_LENTH;
	status_taken taken = take_status(buf, n);
	if (!taken.copied) {
		_printk("%s: copy from user failed!\n", __func__);
		return -EINVAL;
	}
	if (!taken.status) {
		_printk("%s: write sensorevent failed\n", __func__);
		return -EPERM;
	}

	// The accepted constant travels on: exactly the string validated.
	_printk("%s: write from user %s, %zu\n", __func__, taken.status, n);
	int ret = sensorevent_notifier_call(SENSOREVENT_INFO_EVENT, taken.status, envp_publish::if_sent);
	if (ret < 0) {
		// Nobody heard it: the write did not happen.
		_printk("%s: notify failed, ret = %d\n", __func__, ret);
		return ret == -EBUSY ? -EBUSY : -EIO;
	}
	*pos += static_cast<loff_t>(n);

	_printk("%s: notify SENSOREVENT_INFO_EVENT:\n", __func__);
	return static_cast<ssize_t>(n);
}
