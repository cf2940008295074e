// SPDX-License-Identifier: GPL-2.0
// Event read: the current event string, handed out once.
#include "kernel_api/errno.h"
#include "kernel_api/printk.h"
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

	// The string is claimed before it is copied, into this call's own
	// storage: the copy to user memory may fault and wait as long as the
	// page's owner likes, and holds no lock that writers, info commands,
	// other reads or remove need. A read that comes meanwhile finds the
	// string gone and delivers nothing.
	event_snapshot taken;
	size_t n = event_buffer_claim(&taken, room);
	if (copy_to_user(buf, taken.str, n) != 0) {
		event_buffer_give_back(&taken, n);
		_printk("%s: copy to user failed!\n", __func__);
		return -EINVAL;
	}

	*pos += static_cast<loff_t>(n);
	{
		log_string logged(taken.str);
		_printk("%s: read to user %s, count:%zu, *f_pos:%zu\n", __func__, logged.str(), n,
			static_cast<size_t>(*pos));
	}
	return static_cast<ssize_t>(n);
}
