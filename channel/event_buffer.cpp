// SPDX-License-Identifier: GPL-2.0
// The one event buffer, shared by every open file.
#include "kernel_api/mutex.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

char g_envp_hal[ENVP_LENTH + 1];
mutex g_envp_lock;

void event_buffer_clear(void)
{
	mutex_lock(&g_envp_lock);
	memset(g_envp_hal, 0, ENVP_LENTH);
	mutex_unlock(&g_envp_lock);
}

void event_buffer_publish(const char *str)
{
	size_t len = strnlen(str, ENVP_LENTH);

	mutex_lock(&g_envp_lock);
	memcpy(g_envp_hal, str, len);
	memset(g_envp_hal + len, 0, ENVP_LENTH - len);
	mutex_unlock(&g_envp_lock);
}
