// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/monitor.h"

#include <cerrno>

#include "tools/ctl/messages.h"
#include "tools/ctl/uevent_record.h"

namespace ctl {

namespace {

// The kernel's messages are at most UEVENT_BUFFER_SIZE (2048) bytes.
constexpr std::size_t MESSAGE_MAX = 8192;

constexpr int EXIT_REFUSED = 1;

} // namespace

int run_monitor(const command &cmd, const std::string &devpath, const monitor_io &io, monitor_tally *tally)
{
	// Only printed events count towards the limit; dropped messages and failed receives do not.
	while (cmd.count == 0 || tally->shown < cmd.count) {
		const monitor_wake wake = io.wait();
		if (wake.err != 0 && wake.err != EINTR) {
			io.err(monitor_receive_failure(wake.err) + "\n");
			return EXIT_REFUSED;
		}
		// Comes before the receive, so a wake with both a request and a message prints the tally
		// without that message. After EINTR, message is normally false and the loop waits again.
		if (wake.tally)
			io.err(monitor_tally_line(*tally, io.receive_buffer) + "\n");
		if (!wake.message)
			continue;
		char buf[MESSAGE_MAX];
		receipt r = io.receive(buf, sizeof(buf));
		if (r.size < 0) {
			if (r.err == EINTR || r.err == EAGAIN)
				continue;
			if (r.err == ENOBUFS) {
				++tally->overruns;
				io.err(monitor_overrun(io.receive_buffer) + "\n");
				continue;
			}
			io.err(monitor_receive_failure(r.err) + "\n");
			return EXIT_REFUSED;
		}
		// Checked before parsing, so bytes sent by another process never reach parse_uevent.
		if (!from_kernel(r)) {
			++tally->foreign;
			continue;
		}
		auto ev = parse_uevent(buf, static_cast<std::size_t>(r.size));
		// Unparsable messages and other devices' events are skipped without entering the tally.
		if (!ev || ev->devpath != devpath)
			continue;
		if (cmd.json)
			io.out(to_json(*ev, io.now()) + "\n");
		else
			io.out(to_text(*ev));
		++tally->shown;
	}
	return 0;
}

} // namespace ctl
