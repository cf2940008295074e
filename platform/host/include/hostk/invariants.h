// SPDX-License-Identifier: GPL-2.0
// Broken kernel rules that the model notices (a devm_kfree of an unknown
// pointer, a uevent on a deregistered device, an unlock by a non-owner,
// leftovers at unload, ...). Each is recorded, echoed to stderr, and left
// for the test to assert on; the fixtures assert there are none.
#pragma once

#include <string>
#include <vector>

namespace hostk {

std::vector<std::string> violations();
void clear_violations();

} // namespace hostk
