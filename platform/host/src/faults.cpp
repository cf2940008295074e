// SPDX-License-Identifier: GPL-2.0
// Fault injection sites.
#include "hostk/faults.h"

#include <array>

namespace hostk {
namespace {

// Relies on formatter having the highest value in fault_site, as fault() uses the value directly
// as an index.
constexpr std::size_t site_count = static_cast<std::size_t>(fault_site::formatter) + 1;
std::array<fault_point, site_count> g_sites;

} // namespace

// Counts from this call on and fires once: after fail_nth(3, e), two checks pass, the third
// returns e and the site turns itself off. An n of 0 disarms.
void fault_point::fail_nth(unsigned n, int error)
{
	std::lock_guard guard(lock_);
	mode_ = n == 0 ? mode::off : mode::nth;
	countdown_ = n;
	calls_ = 0;
	error_ = error;
}

void fault_point::fail_always(int error)
{
	std::lock_guard guard(lock_);
	mode_ = mode::always;
	calls_ = 0;
	error_ = error;
}

void fault_point::disarm()
{
	std::lock_guard guard(lock_);
	mode_ = mode::off;
	calls_ = 0;
}

unsigned fault_point::calls() const
{
	std::lock_guard guard(lock_);
	return calls_;
}

std::optional<int> fault_point::check()
{
	std::lock_guard guard(lock_);
	// Calls are counted even while the site is off, and arming or disarming restarts the count.
	++calls_;
	switch (mode_) {
	case mode::off:
		return std::nullopt;
	case mode::always:
		return error_;
	case mode::nth:
		if (--countdown_ != 0)
			return std::nullopt;
		mode_ = mode::off;
		return error_;
	}
	return std::nullopt;
}

fault_point &fault(fault_site site)
{
	return g_sites[static_cast<std::size_t>(site)];
}

void disarm_all_faults()
{
	for (fault_point &p : g_sites)
		p.disarm();
}

} // namespace hostk

// Returns 0 when no fault is due.
extern "C" int hostk_formatter_fault(void)
{
	return hostk::fault(hostk::fault_site::formatter).check().value_or(0);
}
