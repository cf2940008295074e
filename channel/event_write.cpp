// SPDX-License-Identifier: GPL-2.0
// Status write: a writer announces one of the fixed KEY=value states.
#include "kernel_api/errno.h"
#include "kernel_api/mutex.h"
#include "kernel_api/printk.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

static constexpr const char *g_status_strings[] = {
	"receiver_status=on", "receiver_status=off", "tof_status=on",
	"tof_status=off",     "speaker_status=on",   "speaker_status=off",
};

// Whole-string equality, terminating NUL included: no trimming, no case
// folding, no prefixes.
static bool is_status_string(const char *str)
{
	for (const char *status : g_status_strings) {
		if (strcmp(str, status) == 0)
			return true;
	}
	return false;
}

// Called with g_envp_lock held.
static void event_buffer_clear(void)
{
	memset(g_envp_hal, 0, ENVP_LENTH);
}

ssize_t event_write(file * /*filp*/, user_in buf, size_t count, loff_t *pos)
{
	_printk("%s: enter\n", __func__);

	// The string validated here is the string the uevent carries.
	mutex_lock(&g_envp_lock);
	event_buffer_clear();

	size_t n = count < ENVP_LENTH ? count : ENVP_LENTH;
	if (copy_from_user(g_envp_hal, buf, n) != 0) {
		// Half a status string is no status: leave nothing to read.
		event_buffer_clear();
		mutex_unlock(&g_envp_lock);
		_printk("%s: copy from user failed!\n", __func__);
		return -EINVAL;
	}

	if (!is_status_string(g_envp_hal)) {
		event_buffer_clear();
		mutex_unlock(&g_envp_lock);
		_printk("%s: write sensorevent failed\n", __func__);
		return -EPERM;
	}

	_printk("%s: write from user %s, %zu\n", __func__, g_envp_hal, n);
	int ret = sensorevent_notifier_call(SENSOREVENT_INFO_EVENT, g_envp_hal);
	if (ret < 0) {
		// Nobody heard it: the write did not happen.
		event_buffer_clear();
		mutex_unlock(&g_envp_lock);
		_printk("%s: notify failed, ret = %d\n", __func__, ret);
		return ret == -EBUSY ? -EBUSY : -EIO;
	}
	*pos += static_cast<loff_t>(n);
	mutex_unlock(&g_envp_lock);

	_printk("%s: notify SENSOREVENT_INFO_EVENT:\n", __func__);
	return static_cast<ssize_t>(n);
}
