// SPDX-License-Identifier: GPL-2.0
// Event read: the current event string, handed out once.
#include "kernel_api/errno.h"
#include "kernel_api/mutex.h"
#include "kernel_api/printk.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

ssize_t event_read(file * /*filp*/, user_out buf, size_t count, loff_t *pos)
{
	mutex_lock(&g_envp_lock);

	size_t len = strnlen(g_envp_hal, ENVP_LENTH + 1);
	_printk("%s: enter count:%zu, *f_pos:%zu\n", __func__, count, static_cast<size_t>(*pos));

	if (*pos >= static_cast<loff_t>(ENVP_LENTH)) {
		mutex_unlock(&g_envp_lock);
		_printk("%s: *f_pos >= ENVP_LENTH\n", __func__);
		return 0;
	}

	// The position only limits the room; delivery starts at the first
	// character whatever the position.
	u64 start = static_cast<u64>(*pos);
	size_t room = start + count > ENVP_LENTH ? ENVP_LENTH - start : count;
	size_t n = room < len ? room : len;

	if (copy_to_user(buf, g_envp_hal, n) != 0) {
		mutex_unlock(&g_envp_lock);
		_printk("%s: copy to user failed!\n", __func__);
		return -EINVAL;
	}

	*pos += static_cast<loff_t>(n);
	_printk("%s: read to user %s, count:%zu, *f_pos:%zu\n", __func__, g_envp_hal, n, static_cast<size_t>(*pos));
	memset(g_envp_hal, 0, n);

	mutex_unlock(&g_envp_lock);
	return static_cast<ssize_t>(n);
}
