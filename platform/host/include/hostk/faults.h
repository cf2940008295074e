// SPDX-License-Identifier: GPL-2.0
// Fault injection: each site can be armed to fail the n-th call from now
// (once), or every call until disarmed.
#pragma once

#include <mutex>
#include <optional>

namespace hostk {

enum class fault_site {
	devm_kmalloc,		  // returns null
	misc_register,		  // returns the armed error
	platform_driver_register, // returns the armed error
	uevent,			  // kobject_uevent_env returns the armed error, nothing is sent
	formatter,		  // the faulty formatter test module returns the armed value
};

class fault_point final {
  public:
	// Fail the n-th call from now (n = 1: the next one), then disarm.
	void fail_nth(unsigned n, int error);
	void fail_always(int error);
	void disarm();
	// Calls seen since the last arm/disarm, failing or not.
	[[nodiscard]] unsigned calls() const;

	// For the model: the error to fail this call with, if armed for it.
	[[nodiscard]] std::optional<int> check();

  private:
	enum class mode { off, nth, always };
	mutable std::mutex lock_;
	mode mode_ = mode::off;
	unsigned countdown_ = 0;
	unsigned calls_ = 0;
	int error_ = 0;
};

fault_point &fault(fault_site site);
void disarm_all_faults();

} // namespace hostk

// Read by the faulty formatter test module: 0, or the negative value that
// its snprintf_s is to return for this call.
extern "C" int hostk_formatter_fault(void);
