// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/messages.h"

#include "sensorevent/reserved_keys.h"

#include <cerrno>
#include <cstring>

namespace ctl {

namespace {

// Builds the lines that sensorevent-ctl shows for failures and for monitor's state. The functions
// only return text: they print nothing and add no newline, so the caller supplies both.
// open_failure() and call_failure() start from a head naming the device or the command, then
// choose the cause and remedy by errno, with a general line for errors that have no text of their
// own. errno is passed in as an argument, so calls made in between cannot change which error is
// reported.
constexpr const char *PREFIX = "sensorevent-ctl: ";
constexpr const char *LOAD_HINT = "load it with modprobe sensorevent (the device tree needs a node with "
				  "compatible = \"tavek,sensorevent\")";

// The list comes from status_strings(), so the advice follows the same tables that set is checked
// against.
std::string accepted_list()
{
	std::string out;
	for (const auto &s : status_strings())
		out += (out.empty() ? "" : ", ") + s;
	return out;
}

// "EPERM" for EPERM: the name a reader can look up.
std::string errno_name(int err)
{
	switch (err) {
	case EPERM:
		return "EPERM";
	case ENOENT:
		return "ENOENT";
	case EIO:
		return "EIO";
	case ENXIO:
		return "ENXIO";
	case EACCES:
		return "EACCES";
	case EFAULT:
		return "EFAULT";
	case EBUSY:
		return "EBUSY";
	case ENODEV:
		return "ENODEV";
	case EINVAL:
		return "EINVAL";
	case ENOMEM:
		return "ENOMEM";
	case ENOTTY:
		return "ENOTTY";
	case ENOBUFS:
		return "ENOBUFS";
	case EBADF:
		return "EBADF";
	case ENOTSOCK:
		return "ENOTSOCK";
	default:
		// An error without a case still gives its number, for example "errno 32".
		return "errno " + std::to_string(err);
	}
}

// Names the command as the user would recognise it, with the string it sent where there is one.
// Verbs without a case of their own become "call".
std::string what_call(const command &cmd)
{
	switch (cmd.what) {
	case verb::write:
	case verb::set:
		return "write \"" + cmd.text + "\"";
	case verb::report:
		return "report";
	case verb::info:
		return "info \"" + cmd.text + "\"";
	case verb::read:
		return "read";
	default:
		return "call";
	}
}

} // namespace

std::string open_failure(const std::string &device, int err)
{
	std::string head = PREFIX + device + ": ";
	switch (err) {
	case ENOENT:
		return head + "no such node (ENOENT): the sensorevent module is not loaded or no device is bound; " +
		       LOAD_HINT;
	// Both errors get the same remedy, so errno_name() puts the actual one in the line.
	case ENODEV:
	case ENXIO:
		return head + "no device behind the node (" + errno_name(err) +
		       "): the sensorevent module is not loaded or no device is bound; " + LOAD_HINT;
	case EACCES:
		return head +
		       "permission denied (EACCES): the permission rule (udev, mdev or ueventd) gives the node "
		       "mode 0660 to group " +
		       NODE_GROUP + "; run as a member of " + NODE_GROUP + " or as root";
	// Other errors carry both the symbolic name and the system's description, since no specific
	// remedy is known for them.
	default:
		return head + "cannot open (" + errno_name(err) + ", " + std::strerror(err) +
		       "); check the node with ls -l " + device;
	}
}

std::string call_failure(const command &cmd, int err)
{
	std::string head = PREFIX + what_call(cmd) + ": ";
	switch (err) {
	case EPERM:
		// The same errno has two meanings: for write and set the string is not one the driver
		// accepts, for the other verbs its formatter refused.
		if (cmd.what == verb::write || cmd.what == verb::set)
			return head + "refused by the driver (EPERM): write one of " + accepted_list();
		return head + "refused by the driver's formatter (EPERM); pass at most " + std::to_string(INFO_MAX) +
		       " characters";
	case EBUSY:
		return head + "no device is bound (EBUSY): the node was unbound while open; bind it with echo "
			      "sensorevent > /sys/bus/platform/drivers/sensorevent/bind, or reload with modprobe";
	case EIO:
		return head + "the uevent could not be sent (EIO); see the kernel log: dmesg | grep sensorevent";
	case EFAULT:
		return head + "the driver could not read the string whole (EFAULT); pass at most " +
		       std::to_string(INFO_MAX) + " characters";
	case EINVAL:
		// The key lookup is made for info alone; for other verbs the pointer is null and the
		// branch is skipped. A reserved prefix is shown with "..." after it, a whole key by its
		// name alone.
		if (const reserved_key *key = cmd.what == verb::info ? reserved_key_of(cmd.text.c_str()) : nullptr)
			return head + "refused by the driver (EINVAL): " + key->name + (key->prefix ? "..." : "") +
			       " is a key of the kernel's, a device manager's or a helper's shell; use a key of your "
			       "own";
		// EINVAL without a reserved key leaves the switch and gets the general line below.
		break;
	default:
		break;
	}
	// Reached by unlisted errors and by an EINVAL that no reserved key explains.
	return head + "failed (" + errno_name(err) + ", " + std::strerror(err) +
	       "); see the kernel log: dmesg | grep sensorevent";
}

std::string monitor_overrun(long buffer_bytes)
{
	// PREFIX is a plain pointer and cannot be added to a literal, so the chain has to start from a
	// std::string.
	return std::string(PREFIX) +
	       "monitor: the uevent socket overran (ENOBUFS): uevents came faster than they were read, and the "
	       "kernel dropped those that did not fit in its receive buffer of " +
	       std::to_string(buffer_bytes) + " bytes; events were lost, monitoring goes on";
}

std::string monitor_receive_failure(int err)
{
	return std::string(PREFIX) + "monitor: receiving uevents failed (" + errno_name(err) + ", " +
	       std::strerror(err) + ")";
}

std::string monitor_tally_line(const monitor_tally &tally, long buffer_bytes)
{
	// The counts are running totals, as the function only reads the tally; asking twice does not
	// reset them.
	return "monitor: " + std::to_string(tally.shown) + " events shown, " + std::to_string(tally.foreign) +
	       " messages not from the kernel ignored, " + std::to_string(tally.overruns) +
	       " overruns; receive buffer " + std::to_string(buffer_bytes) + " bytes";
}

} // namespace ctl
