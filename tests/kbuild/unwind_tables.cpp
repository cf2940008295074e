// SPDX-License-Identifier: GPL-2.0
// A function that must run a destructor when the call it makes unwinds.
// The Kbuild compiles this with the driver's flags and one more, to show
// that scripts/check/check-freestanding.sh accepts no more than the
// kernel's own unwind tables: on a kernel built without unwind tables it
// is compiled with them (-fasynchronous-unwind-tables) and must be refused
// for its .eh_frame; on one built with them it is compiled with exceptions
// (-fexceptions) and must be refused for its personality.
namespace {

struct release_on_exit {
	explicit release_on_exit(int *slot) : slot(slot) {}
	~release_on_exit() { *slot = 0; }
	int *slot;
};

} // namespace

void unwind_tables_callee(int *slot);
void unwind_tables_caller(int *slot);

void unwind_tables_caller(int *slot)
{
	release_on_exit guard(slot);
	unwind_tables_callee(slot);
}
