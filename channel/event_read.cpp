// SPDX-License-Identifier: GPL-2.0
// Event read: the current event string, handed out once.
#include "kernel_api/errno.h"
#include "kernel_api/mutex.h"
#include "kernel_api/printk.h"
#include "kernel_api/string.h"
#include "sensorevent/log_string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

ssize_t event_read(file * /*filp*/, user_out buf, size_t count, loff_t *pos)
{
	_printk("%s: enter count:%zu, *f_pos:%zu\n", __func__, count, static_cast<size_t>(*pos));

	if (*pos >= static_cast<loff_t>(ENVP_LENTH)) {
		_printk("%s: *f_pos >= ENVP_LENTH\n", __func__);
		return 0;
	}

	// The position only limits the room; delivery starts at the first
	// character whatever the position.
	u64 start = static_cast<u64>(*pos);
	size_t room = start + count > ENVP_LENTH ? ENVP_LENTH - start : count;

	// One string, delivered and cleared at once: no other call gets in
	// between. The log line shows it as it was, after the lock.
	char shown[ENVP_LENTH + 1];
	mutex_lock(&g_envp_lock);
	size_t len = strnlen(g_envp_hal, ENVP_LENTH + 1);
	size_t n = room < len ? room : len;
	if (copy_to_user(buf, g_envp_hal, n) != 0) {
		mutex_unlock(&g_envp_lock);
		_printk("%s: copy to user failed!\n", __func__);
		return -EINVAL;
	}
	memcpy(shown, g_envp_hal, len + 1);
	memset(g_envp_hal, 0, n);
	mutex_unlock(&g_envp_lock);

	*pos += static_cast<loff_t>(n);
	{
		log_string logged(shown);
		_printk("%s: read to user %s, count:%zu, *f_pos:%zu\n", __func__, logged.str(), n,
			static_cast<size_t>(*pos));
	}
	return static_cast<ssize_t>(n);
}
