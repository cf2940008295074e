// SPDX-License-Identifier: GPL-2.0
// The one event buffer, shared by every open file.
#include "kernel_api/mutex.h"
#include "kernel_api/string.h"
#include "sensorevent/sensorevent.h"

using namespace kapi;

char g_envp_hal[ENVP_LENTH + 1];
mutex g_envp_lock;

// Both under g_envp_lock. Every change of the buffer's content gets a
// generation of its own, so a read can tell, after its copy to user
// memory, whether the string it took is still the one the buffer holds.
// g_envp_taken is the newest generation a read has delivered: a string
// is handed out by one read only.
static u64 g_envp_generation = 1;
static u64 g_envp_taken;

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

void event_buffer_take(event_snapshot *snap)
{
	mutex_lock(&g_envp_lock);
	snap->len = strnlen(g_envp_hal, ENVP_LENTH + 1);
	memcpy(snap->str, g_envp_hal, snap->len);
	snap->str[snap->len] = '\0';
	snap->generation = g_envp_generation;
	mutex_unlock(&g_envp_lock);
}

bool event_buffer_claim(const event_snapshot *snap, size_t n)
{
	bool claimed = false;

	mutex_lock(&g_envp_lock);
	// Taken by another read since: this one delivers nothing. A read that
	// took an older string than the newest one delivered lost its string
	// to a later write either way.
	if (g_envp_taken < snap->generation) {
		g_envp_taken = snap->generation;
		claimed = true;
		// Cleared only while it holds what was taken: a string written
		// since stays for the next read.
		if (g_envp_generation == snap->generation) {
			memset(g_envp_hal, 0, n);
			++g_envp_generation;
		}
	}
	mutex_unlock(&g_envp_lock);
	return claimed;
}
