// SPDX-License-Identifier: GPL-2.0
// The one event buffer, shared by every open file.
#include "kernel_api/mutex.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

char g_envp_hal[ENVP_LENTH + 1];
mutex g_envp_lock;

// Under g_envp_lock. Every change of the buffer's content gets a
// generation of its own, so a read whose copy to user memory failed can
// tell whether the buffer still holds what its claim left there.
static u64 g_envp_generation = 1;

void event_buffer_clear(void)
{
	mutex_lock(&g_envp_lock);
	memset(g_envp_hal, 0, ENVP_LENTH);
	++g_envp_generation;
	mutex_unlock(&g_envp_lock);
}

void event_buffer_publish(const char *str)
{
	size_t len = strnlen(str, ENVP_LENTH);

	mutex_lock(&g_envp_lock);
	memcpy(g_envp_hal, str, len);
	memset(g_envp_hal + len, 0, ENVP_LENTH - len);
	++g_envp_generation;
	mutex_unlock(&g_envp_lock);
}

size_t event_buffer_claim(event_snapshot *snap, size_t room)
{
	mutex_lock(&g_envp_lock);
	snap->len = strnlen(g_envp_hal, ENVP_LENTH + 1);
	memcpy(snap->str, g_envp_hal, snap->len);
	snap->str[snap->len] = '\0';
	size_t n = room < snap->len ? room : snap->len;
	// A read with nothing to deliver changes nothing, not even the
	// generation: a read whose copy is failing may still give back.
	if (n != 0) {
		memset(g_envp_hal, 0, n);
		++g_envp_generation;
	}
	snap->generation = g_envp_generation;
	mutex_unlock(&g_envp_lock);
	return n;
}

void event_buffer_give_back(const event_snapshot *snap, size_t n)
{
	mutex_lock(&g_envp_lock);
	// Only onto what the claim left: a string written or cleared since
	// is newer than the one given back.
	if (g_envp_generation == snap->generation) {
		memcpy(g_envp_hal, snap->str, n);
		++g_envp_generation;
	}
	mutex_unlock(&g_envp_lock);
}
