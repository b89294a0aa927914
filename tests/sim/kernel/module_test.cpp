// Loading and unloading modules as modprobe and rmmod do.
#include "kernel_fixture.h"
#include "fs/user.h"
#include "module/loader.h"

#include <linux/errno.h>
#include <linux/delay.h>

namespace {

using vesk::modprobe;
using vesk::module_loaded;
using vesk::rmmod;
using vesk::test::KernelTest;

class Modules : public KernelTest {};

TEST_F(Modules, HardDependenciesLoadFirstAndPinTheirProvider)
{
	ASSERT_EQ(modprobe("testmod_user"), 0);
	EXPECT_TRUE(module_loaded("testmod_lib"));
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 40"));
	EXPECT_TRUE(log_has("testmod_user: got 42"));
	EXPECT_EQ(rmmod("testmod_lib"), -EBUSY);
	EXPECT_EQ(rmmod("testmod_user"), 0);
	EXPECT_EQ(rmmod("testmod_lib"), 0);
	EXPECT_TRUE(log_has("testmod_lib: exit"));
}

TEST_F(Modules, AReloadStartsFromFreshDataAndTakesParameters)
{
	ASSERT_EQ(modprobe("testmod_lib", "base=7"), 0);
	ASSERT_EQ(rmmod("testmod_lib"), 0);
	ASSERT_EQ(modprobe("testmod_lib"), 0);
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 7"));
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 40"));
}

TEST_F(Modules, ParametersLiveInSysfsWhileLoaded)
{
	vesk::User user;
	ASSERT_EQ(modprobe("testmod_lib", "base=9"), 0);
	EXPECT_EQ(user.read_file("/sys/module/testmod_lib/parameters/base"), "9\n");
	EXPECT_EQ(user.write_file("/sys/module/testmod_lib/parameters/base", "11"), 0);
	ASSERT_EQ(modprobe("testmod_user"), 0);
	EXPECT_TRUE(log_has("testmod_user: got 13"));
	EXPECT_EQ(user.write_file("/sys/module/testmod_lib/parameters/base", "-1"), -EINVAL);
	ASSERT_EQ(rmmod("testmod_user"), 0);
	ASSERT_EQ(rmmod("testmod_lib"), 0);
	EXPECT_FALSE(user.exists("/sys/module/testmod_lib"));
}

TEST_F(Modules, SoftPreDependencyLoadsFirstButDoesNotPin)
{
	// testmod_soft also names testmod_absent, which is not installed: skipped silently.
	ASSERT_EQ(modprobe("testmod_soft"), 0);
	EXPECT_TRUE(module_loaded("testmod_lib"));
	EXPECT_FALSE(module_loaded("testmod_absent"));
	EXPECT_EQ(dmesg().find("testmod_absent"), std::string::npos);
	EXPECT_EQ(rmmod("testmod_lib"), 0);
}

TEST_F(Modules, FailuresLeaveNothingLoaded)
{
	EXPECT_EQ(modprobe("testmod_fail"), -ENODEV);
	EXPECT_FALSE(module_loaded("testmod_fail"));
	EXPECT_EQ(modprobe("no_such_module"), -ENOENT);
	EXPECT_EQ(modprobe("testmod_lib", "base=lots"), -EINVAL);
	EXPECT_FALSE(module_loaded("testmod_lib"));
}

TEST_F(Modules, WorkLeftQueuedAtExitIsReported)
{
	ASSERT_EQ(modprobe("testmod_leaky"), 0);
	ASSERT_EQ(rmmod("testmod_leaky"), 0);
	auto bugs = take_bugs("work-at-exit");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "module testmod_leaky exited with delayed work pending");
}

} // namespace
