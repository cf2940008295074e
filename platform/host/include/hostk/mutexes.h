// SPDX-License-Identifier: GPL-2.0
// What the model's mutexes show a test: who is waiting for one.
#pragma once

#include <functional>
#include <string>

namespace hostk {

// Blocks until some thread waits in mutex_lock() for a mutex initialised
// with this name (true), or until done() turns true (false). A test uses
// it to know that a call it started on another thread has gone as far as
// a lock that is held, or has run to its end.
bool wait_for_mutex_waiter(const std::string &name, const std::function<bool()> &done);

} // namespace hostk
