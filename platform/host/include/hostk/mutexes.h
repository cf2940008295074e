// SPDX-License-Identifier: GPL-2.0
// What the model's mutexes show a test: who is waiting for one, and a
// place to stop a call right after it lets one go.
#pragma once

#include <functional>
#include <string>

namespace hostk {

// Blocks until some thread waits in mutex_lock() for a mutex initialised
// with this name (true), or until done() turns true (false). A test uses
// it to know that a call it started on another thread has gone as far as
// a lock that is held, or has run to its end.
bool wait_for_mutex_waiter(const std::string &name, const std::function<bool()> &done);

// The next mutex_unlock() of a mutex initialised with this name, by any
// thread, runs handler in that thread right after the unlock, once: the
// call stays there, between that unlock and whatever comes next, as a
// task preempted there would, while the handler lets other calls run.
// Arming a name again replaces its handler; a reset disarms all.
void after_unlock(const std::string &name, std::function<void()> handler);

} // namespace hostk
