// SPDX-License-Identifier: GPL-2.0
// The kernel fuzzer's seed inputs (in the format of ops.h), written into a
// folder: one input for each way into the driver, and faults at the first
// points of each call.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/kfuzz/ops.h"

namespace kfuzz {

// The seeds: one input for each way into the driver, so that a run from an
// empty corpus starts from every entry.
inline bool write_seeds(const std::string &dir)
{
	std::vector<writer> seeds;
	for (const char *status : {"receiver_status=on", "receiver_status=off", "tof_status=on", "tof_status=off",
				   "speaker_status=on", "speaker_status=off"}) {
		writer w;
		w.op(kind::write).byte(0).byte(0).str(status).op(kind::read).byte(14).byte(0);
		seeds.push_back(w);
	}
	writer w;
	seeds.push_back(
		w.op(kind::report).byte(0).op(kind::info).byte(0).str("tof_status=on").op(kind::read).byte(14).byte(0));
	w = writer();
	seeds.push_back(w.op(kind::info).byte(5).str("tof_status=off").op(kind::read).byte(12).byte(1).byte(3));
	w = writer();
	seeds.push_back(w.op(kind::open, 1)
				.byte(0)
				.op(kind::unbind)
				.op(kind::write, 1)
				.byte(0)
				.byte(0)
				.str("tof_status=on")
				.op(kind::report, 1)
				.byte(0)
				.op(kind::compat, 1)
				.byte(0)
				.byte(0)
				.op(kind::bind));
	w = writer();
	seeds.push_back(w.op(kind::compat)
				.byte(0)
				.byte(1)
				.op(kind::compat)
				.byte(1)
				.byte(0)
				.str("speaker_status=on")
				.op(kind::compat)
				.byte(1)
				.byte(1)
				.str("x=y")
				.op(kind::compat)
				.byte(2)
				.byte(2)
				.byte(0));
	w = writer();
	seeds.push_back(w.op(kind::write)
				.byte(0)
				.byte(0)
				.str("tof_status=on")
				.op(kind::read, 0, true)
				.byte(11)
				.byte(0)
				.byte(5)
				.op(kind::read, 0, true)
				.byte(9)
				.byte(0)
				.byte(6));
	w = writer();
	seeds.push_back(w.op(kind::write)
				.byte(3 << 2)
				.byte(13)
				.byte('Z')
				.str("speaker_status=off")
				.op(kind::read)
				.byte(14)
				.byte(0));
	w = writer();
	seeds.push_back(w.op(kind::write, 0, false, 1)
				.byte(0)
				.byte(0)
				.str("tof_status=on")
				.op(kind::info, 0, false, 1)
				.byte(0)
				.str("a=b")
				.op(kind::bind, 0, false, 1)
				.byte(0)
				.op(kind::unbind)
				.op(kind::bind, 0, false, 1)
				.byte(0)
				.op(kind::bind));
	w = writer();
	seeds.push_back(w.op(kind::ioctl)
				.byte(2)
				.byte(0)
				.op(kind::ioctl)
				.byte(11)
				.byte(1)
				.op(kind::write)
				.byte(2)
				.byte(0)
				.byte(0)
				.str("")
				.op(kind::info)
				.byte(2)
				.byte(3)
				.str("")
				.op(kind::read)
				.byte(14)
				.byte(2)
				.byte(0));
	w = writer();
	seeds.push_back(w.op(kind::reload)
				.op(kind::bind, 0, true)
				.op(kind::unbind)
				.op(kind::bind, 0, true)
				.op(kind::write)
				.byte(0)
				.byte(0)
				.str("tof_status=off")
				.op(kind::open, 1)
				.byte(0)
				.op(kind::reload));
	w = writer();
	seeds.push_back(w.op(kind::info)
				.byte(3)
				.str("receiver_status=")
				.op(kind::read)
				.byte(13)
				.byte(0)
				.op(kind::write_raw)
				.byte(20)
				.byte(0)
				.byte(0)
				.byte('t')
				.byte('o')
				.byte('f'));
	// Info strings whose key is the kernel's (one whole, one by prefix).
	w = writer();
	seeds.push_back(w.op(kind::info)
				.byte(0)
				.str("ACTION=add")
				.op(kind::info)
				.byte(0)
				.str("LD_PRELOAD=x")
				.op(kind::read)
				.byte(14)
				.byte(0));
	// Control characters in each string the driver logs: the info line,
	// the notifier's and the read's (log_escape::escape's every form:
	// \n \r \t \v \f, \a \e, \xNN), through the native and the compat
	// entry, and as raw bytes with UTF-8 and a lone high byte beside them.
	const std::string controls = "k=\n<3>forged\r\t\v\f\a\x1b[2J\x7f\x01\x1f";
	w = writer();
	seeds.push_back(w.op(kind::info)
				.byte(0)
				.str(controls)
				.op(kind::read)
				.byte(14)
				.byte(0)
				.op(kind::compat)
				.byte(1)
				.byte(0)
				.str(controls)
				.op(kind::read)
				.byte(14)
				.byte(0));
	const std::string raw = controls + "\xc3\xa9\xe9\x9b";
	w = writer();
	w.op(kind::info_raw).byte(static_cast<unsigned int>(raw.size())).byte(0);
	for (char c : raw)
		w.byte(static_cast<unsigned char>(c));
	seeds.push_back(w.op(kind::read).byte(14).byte(0));
	// Faults at each of the first points of each call: the fuzzer keeps
	// those that reach the driver's failure paths.
	for (unsigned int nth = 1; nth <= 10; ++nth) {
		w = writer();
		seeds.push_back(w.op(kind::unbind).op(kind::bind, 0, false, nth).byte(0));
	}
	for (unsigned int nth = 1; nth <= 6; ++nth) {
		w = writer();
		seeds.push_back(w.op(kind::open, 1, false, nth)
					.byte(0)
					.op(kind::write, 0, false, nth)
					.byte(0)
					.byte(0)
					.str("tof_status=on")
					.op(kind::info, 0, false, nth)
					.byte(0)
					.str("a=b")
					.op(kind::report, 0, false, nth)
					.byte(0)
					.op(kind::read, 0, false, nth)
					.byte(14)
					.byte(0)
					.op(kind::compat, 0, false, nth)
					.byte(1)
					.byte(0)
					.str("c=d"));
	}
	for (unsigned int deep = 0; deep < 16; ++deep) {
		w = writer();
		seeds.push_back(w.op(kind::reload, 0, false, 1).byte(deep));
	}
	for (std::size_t i = 0; i < seeds.size(); ++i) {
		std::string path = dir + "/seed-" + std::to_string(i);
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		bool ok = fd >= 0 && ::write(fd, seeds[i].bytes().data(), seeds[i].bytes().size()) >= 0;
		if (fd >= 0)
			::close(fd);
		if (!ok)
			return false;
	}
	return true;
}

} // namespace kfuzz
