// SPDX-License-Identifier: GPL-2.0
// A global object with a dynamic initializer: the compiler emits a
// constructor for it that a module loader without CONFIG_CONSTRUCTORS never
// runs. The Kbuild compiles this with the driver's flags only to show that
// scripts/check/check-freestanding.sh refuses it.
namespace {

struct counter {
	explicit counter(int start) : value(start * 3) {}
	int value;
};

int start_value(int seed)
{
	return seed + 1;
}

} // namespace

extern int global_constructor_seed;
int global_constructor_value();
counter global_counter(start_value(global_constructor_seed));

int global_constructor_value()
{
	return global_counter.value;
}
