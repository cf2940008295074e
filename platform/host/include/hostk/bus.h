// SPDX-License-Identifier: GPL-2.0
// The platform bus: device-tree nodes, driver matching, sysfs bind/unbind.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hostk {

// Adds a root-level node; the platform device has the node's name. Probes
// it against the registered drivers. -EEXIST for a name already present.
int add_node(const std::string &name, const std::string &compatible);
// Unbinds (remove runs) and deletes the device. -ENODEV if absent.
int remove_node(const std::string &name);

// echo <device> > /sys/bus/platform/drivers/<driver>/bind: 0 or the
// kernel's error (-ENODEV: no such device/driver or no match; -EBUSY:
// already bound; the probe's own error when it fails).
int bind(const std::string &driver, const std::string &device);
// echo <device> > .../unbind: 0, or -ENODEV unless bound to that driver.
int unbind(const std::string &driver, const std::string &device);

[[nodiscard]] std::optional<std::string> bound_driver(const std::string &device);
[[nodiscard]] bool driver_registered(const std::string &driver);
[[nodiscard]] std::vector<std::string> registered_drivers();
[[nodiscard]] std::vector<std::string> nodes();

} // namespace hostk
