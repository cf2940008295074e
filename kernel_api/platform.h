// SPDX-License-Identifier: GPL-2.0
// The platform bus and device-tree matching.
#pragma once

#include "types.h"

namespace kapi {

// Same layout as the kernel's struct of_device_id: modpost reads the device
// table straight out of the object file, and the binding hands the table to
// the kernel as it is.
struct of_device_id {
	char name[KAPI_OF_NAME_LEN];
	char type[KAPI_OF_TYPE_LEN];
	char compatible[KAPI_OF_COMPATIBLE_LEN];
	const void *data;
};

struct device_driver {
	const char *name;
	module *owner;
	const of_device_id *of_match_table;
};

// The fields of struct platform_driver the driver fills in; the binding
// mirrors them into the kernel's record at registration.
struct platform_driver {
	int (*probe)(platform_device *pdev);
	int (*remove)(platform_device *pdev);
	device_driver driver;
};

// &pdev->dev
[[nodiscard]] device *platform_device_dev(platform_device *pdev);

[[nodiscard]] int __platform_driver_register(platform_driver *drv, module *owner);
// Removes every bound device (remove runs) before it returns.
void platform_driver_unregister(platform_driver *drv);

} // namespace kapi
