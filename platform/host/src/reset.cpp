// SPDX-License-Identifier: GPL-2.0
// Back to the boot state, with a check that nothing was left behind.
#include "hostk/hostk.h"
#include "objects.h"

namespace hostk {

std::vector<std::string> reset()
{
	detail::files_reset();
	detail::unload_all_modules();
	detail::bus_reset();
	detail::misc_reset();
	if (const std::size_t live = devm_statistics().live)
		detail::violation("%zu devm allocation(s) still live at reset", live);

	std::vector<std::string> found = violations();
	clear_violations();
	clear_log();
	disarm_all_faults();
	user().clear();
	detail::devm_reset();
	detail::mutex_reset();
	detail::uevents_reset();
	return found;
}

} // namespace hostk
