// SPDX-License-Identifier: GPL-2.0
// Probe and remove of the one sensorevent device.
#pragma once

#include "kernel_api/platform.h"

int sensorevent_probe(kapi::platform_device *pdev);
int sensorevent_remove(kapi::platform_device *pdev);
