// SPDX-License-Identifier: GPL-2.0
// A caller's string, ready for a log line: the string itself when it holds
// no control character (no copy, no lock), else its escaped form (see
// sensorevent/log_escape.h) in the one static buffer, held under
// g_log_escape_lock until the object goes. Log through it in a block of its
// own, so that the lock covers exactly the one line:
//
//	{
//		log_string shown(str);
//		_printk("%s: ... %s\n", __func__, shown.str());
//	}
//
// str must not change while the object lives: it is looked at once for a
// control character and read again by the log line. One at a time: a
// second object in the same thread, while the first holds the buffer,
// would wait for it forever.
#pragma once

class log_string final {
  public:
	explicit log_string(const char *str);
	~log_string();
	log_string(const log_string &) = delete;
	log_string &operator=(const log_string &) = delete;

	[[nodiscard]] const char *str() const { return shown_; }

  private:
	const char *shown_;
	bool escaped_;
};
