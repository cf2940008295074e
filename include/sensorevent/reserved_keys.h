// SPDX-License-Identifier: GPL-2.0
// Keys an info string may not carry. The kernel writes ACTION, DEVPATH and
// SUBSYSTEM before the driver's variable and the device's own keys after
// it; udev, libudev, mdev and ueventd keep the last value of a repeated
// key, and a uevent helper runs as root with the whole list as its
// environment, where getenv() finds the first. A string with one of these
// keys would speak for the kernel to whoever listens.
#pragma once

#include "kernel_api/types.h"

struct reserved_key {
	const char *name;
	bool prefix; // also every key that begins with name
};

// Internal linkage: each file that looks a key up has its own copy (the
// driver has one), and the module carries no vague-linkage object for the
// loader to resolve (g++ makes an inline variable an STB_GNU_UNIQUE symbol).
static constexpr reserved_key g_reserved_keys[] = {
	// lib/kobject_uevent.c, lib/kobject.c: every uevent, a helper's, a synthetic one, a rename
	{"ACTION", false},
	{"DEVPATH", false},
	{"SUBSYSTEM", false},
	{"SEQNUM", false},
	{"HOME", false},
	{"PATH", false},
	{"SYNTH_UUID", false},
	{"SYNTH_ARG_", true},
	{"DEVPATH_OLD", false},
	// drivers/base/core.c, the bus and class uevents (platform, of, net, block, firmware)
	{"MAJOR", false},
	{"MINOR", false},
	{"DEVNAME", false},
	{"DEVMODE", false},
	{"DEVUID", false},
	{"DEVGID", false},
	{"DEVTYPE", false},
	{"DRIVER", false},
	{"MODALIAS", false},
	{"OF_", true},
	{"INTERFACE", false},
	{"IFINDEX", false},
	{"PARTN", false},
	{"PARTNAME", false},
	{"DISKSEQ", false},
	{"DISK_RO", false},
	{"RESIZE", false},
	{"FIRMWARE", false},
	{"TIMEOUT", false},
	{"ASYNC", false},
	// what systemd-udevd and libudev (sd-device, udev 252) and busybox mdev read besides the kernel's keys
	{"DEVLINKS", false},
	{"TAGS", false},
	{"CURRENT_TAGS", false},
	{"USEC_INITIALIZED", false},
	{"INTERFACE_OLD", false},
	{"ID_RENAMING", false},
	{"UDEV_", true},
	{"MDEV", false},
	// glibc's loader: the variables it drops for privileged programs, and its tunables
	{"LD_", true},
	{"GCONV_PATH", false},
	{"GETCONF_DIR", false},
	{"GLIBC_TUNABLES", false},
	{"HOSTALIASES", false},
	{"LOCALDOMAIN", false},
	{"LOCPATH", false},
	{"MALLOC_", true},
	{"NIS_PATH", false},
	{"NLSPATH", false},
	{"OUTPUT_CHARSET", false},
	{"RESOLV_HOST_CONF", false},
	{"RES_OPTIONS", false},
	{"TMPDIR", false},
	{"TZDIR", false},
	// the shell a helper script runs in: POSIX sh, busybox ash, bash
	{"IFS", false},
	{"ENV", false},
	{"BASH_ENV", false},
	{"CDPATH", false},
	{"PS4", false},
	{"SHELLOPTS", false},
	{"BASHOPTS", false},
	{"GLOBIGNORE", false},
	{"BASH_FUNC_", true},
};

// The entry that reserves the key of str, the characters before its first
// '=', or null. A string without '=' has no key and is never refused.
static constexpr const reserved_key *reserved_key_of(const char *str)
{
	kapi::size_t key_len = 0;
	while (str[key_len] != '\0' && str[key_len] != '=')
		key_len++;
	if (str[key_len] != '=')
		return nullptr;

	for (const reserved_key &entry : g_reserved_keys) {
		kapi::size_t i = 0;
		while (i < key_len && entry.name[i] != '\0' && entry.name[i] == str[i])
			i++;
		bool whole_name = entry.name[i] == '\0';
		if (whole_name && (i == key_len || entry.prefix))
			return &entry;
	}
	return nullptr;
}
