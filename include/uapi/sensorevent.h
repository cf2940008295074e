/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * /dev/sensorevent for user space: the node, its two ioctl commands and
 * the size of its buffer. Plain C, for a HAL in C or C++.
 *
 *   write(fd, "tof_status=on", 13)   one of the six status strings
 *   ioctl(fd, SENSOREVENT_REPORT_EVENT, 0)
 *                                    broadcasts sensorevent_report=true
 *   ioctl(fd, SENSOREVENT_INFO_EVENT, area)
 *                                    area: SENSOREVENT_BUFFER_SIZE bytes
 *                                    holding a NUL-terminated string;
 *                                    EINVAL for a key of the kernel's
 *   read(fd, buf, SENSOREVENT_BUFFER_SIZE)
 *                                    the last string, once
 *
 * Each event is a change uevent of SENSOREVENT_DEVPATH carrying the
 * string as one variable.
 */
#ifndef SENSOREVENT_UAPI_H
#define SENSOREVENT_UAPI_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define SENSOREVENT_DEVICE_PATH "/dev/sensorevent"
#define SENSOREVENT_DEVPATH	"/devices/virtual/misc/sensorevent"

/* The info area, and the most a read returns. */
#define SENSOREVENT_BUFFER_SIZE 1024

#define SENSOREVENT_REPORT_EVENT _IOWR('N', 1, __u64)
#define SENSOREVENT_INFO_EVENT	 _IOWR('N', 2, __u64)

#endif /* SENSOREVENT_UAPI_H */
