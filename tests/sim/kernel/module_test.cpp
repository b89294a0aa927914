// Loading and unloading modules as modprobe and rmmod do.
#include "kernel_fixture.h"
#include "fs/user.h"
#include "module/loader.h"

#include "core/sched.h"
#include "irq/gic.h"
#include "of/of_tree.h"

#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/of_irq.h>
#include <linux/pm_wakeup.h>

namespace {

using vesk::modprobe;
using vesk::module_loaded;
using vesk::rmmod;
using vesk::test::KernelTest;

class Modules : public KernelTest {};

TEST_F(Modules, HardDependenciesLoadFirstAndPinTheirProvider)
{
	// modprobe loads the hard dependency testmod_lib first; its log line shows the default base of
	// 40.
	ASSERT_EQ(modprobe("testmod_user"), 0);
	EXPECT_TRUE(module_loaded("testmod_lib"));
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 40"));
	EXPECT_TRUE(log_has("testmod_user: got 42"));
	// testmod_user holds a reference on its provider, so unloading must go user first, then lib.
	EXPECT_EQ(rmmod("testmod_lib"), -EBUSY);
	EXPECT_EQ(rmmod("testmod_user"), 0);
	EXPECT_EQ(rmmod("testmod_lib"), 0);
	EXPECT_TRUE(log_has("testmod_lib: exit"));
}

TEST_F(Modules, AReloadStartsFromFreshDataAndTakesParameters)
{
	// The "base=7" argument overrides the default only for this load.
	ASSERT_EQ(modprobe("testmod_lib", "base=7"), 0);
	ASSERT_EQ(rmmod("testmod_lib"), 0);
	ASSERT_EQ(modprobe("testmod_lib"), 0);
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 7"));
	// After rmmod, a plain reload logs init count 1 and base 40 again: nothing from the first load
	// survives.
	EXPECT_TRUE(log_has("testmod_lib: init 1, base 40"));
}

TEST_F(Modules, ParametersLiveInSysfsWhileLoaded)
{
	vesk::User user;
	ASSERT_EQ(modprobe("testmod_lib", "base=9"), 0);
	// The parameter file shows the current value followed by a newline.
	EXPECT_EQ(user.read_file("/sys/module/testmod_lib/parameters/base"), "9\n");
	EXPECT_EQ(user.write_file("/sys/module/testmod_lib/parameters/base", "11"), 0);
	ASSERT_EQ(modprobe("testmod_user"), 0);
	// testmod_user reads base when it loads, so the value 11 written through sysfs is the one it
	// sees.
	EXPECT_TRUE(log_has("testmod_user: got 13"));
	// The value -1 is refused with -EINVAL.
	EXPECT_EQ(user.write_file("/sys/module/testmod_lib/parameters/base", "-1"), -EINVAL);
	ASSERT_EQ(rmmod("testmod_user"), 0);
	ASSERT_EQ(rmmod("testmod_lib"), 0);
	// The module's sysfs directory disappears with the module.
	EXPECT_FALSE(user.exists("/sys/module/testmod_lib"));
}

TEST_F(Modules, SoftPreDependencyLoadsFirstButDoesNotPin)
{
	// testmod_soft also names testmod_absent, which is not installed: skipped silently.
	ASSERT_EQ(modprobe("testmod_soft"), 0);
	// The soft pre-dependency was loaded before testmod_soft.
	EXPECT_TRUE(module_loaded("testmod_lib"));
	EXPECT_FALSE(module_loaded("testmod_absent"));
	EXPECT_EQ(dmesg().find("testmod_absent"), std::string::npos);
	// Unlike a hard dependency, it holds no reference, so it unloads while testmod_soft is still
	// loaded.
	EXPECT_EQ(rmmod("testmod_lib"), 0);
}

TEST_F(Modules, FailuresLeaveNothingLoaded)
{
	// An init failure returns its error and leaves the module unloaded.
	EXPECT_EQ(modprobe("testmod_fail"), -ENODEV);
	EXPECT_FALSE(module_loaded("testmod_fail"));
	EXPECT_EQ(modprobe("no_such_module"), -ENOENT);
	// A parameter that does not parse fails the load with -EINVAL before the module stays loaded.
	EXPECT_EQ(modprobe("testmod_lib", "base=lots"), -EINVAL);
	EXPECT_FALSE(module_loaded("testmod_lib"));
}

TEST_F(Modules, WorkLeftQueuedAtExitIsReported)
{
	ASSERT_EQ(modprobe("testmod_leaky"), 0);
	ASSERT_EQ(rmmod("testmod_leaky"), 0);
	auto bugs = take_bugs("work-at-exit");
	ASSERT_EQ(bugs.size(), 1u);
	// rfind(..., 0) == 0 is a prefix match, so text after the work function's name is allowed.
	EXPECT_EQ(bugs[0].text.rfind("module testmod_leaky exited with delayed work pending: late_fn", 0), 0u) << bugs[0].text;
}

// What a module forgets at exit is reported and taken out before its code
// goes: the next sleep, interrupt or timer must not call into it.
struct Forgotten {
	// Passed to the module as its forget= parameter.
	const char *forget;
	const char *report; // after "module testmod_forgetful exited with "
};

class ForgottenAtExit : public Modules, public ::testing::WithParamInterface<Forgotten> {};

TEST_P(ForgottenAtExit, IsReportedAndNeverCalled)
{
	const Forgotten &c = GetParam();
	// The device tree provides a real interrupt number for the module to request.
	ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
	device_node *np = of_find_node_by_path("/soc@0/decon@19050000");
	int irq = of_irq_get(np, 0);
	of_node_put(np);
	ASSERT_GT(irq, 0);
	ASSERT_EQ(modprobe("testmod_forgetful", std::string("forget=") + c.forget + " irq=" + std::to_string(irq)), 0);
	ASSERT_EQ(rmmod("testmod_forgetful"), 0);
	auto bugs = take_bugs("work-at-exit");
	// An empty expected report means nothing was forgotten, so no report may appear.
	if (!*c.report) {
		EXPECT_TRUE(bugs.empty()) << bugs.front().text;
	} else {
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_EQ(bugs[0].text.rfind(std::string("module testmod_forgetful exited with ") + c.report, 0), 0u)
			<< bugs[0].text;
		// The report also names the module in brackets.
		EXPECT_NE(bugs[0].text.find("[testmod_forgetful]"), std::string::npos) << bugs[0].text;
	}
	// A forgotten handler is removed at exit, so nothing remains on the line.
	EXPECT_FALSE(irq_has_action((unsigned)irq));

	// Everything the module hooked into runs again with its code gone.
	vesk::irq::pulse(*vesk::irq::spi_of_irq((unsigned)irq));
	// Lets anything already pending run.
	vesk::sched().switch_point();
	// Sleeping 61 virtual seconds lets any timer or hrtimer still armed expire.
	msleep(61000);
	vesk::User user;
	struct wakeup_source *ws = wakeup_source_register(nullptr, "test-ws");
	std::string count;
	ASSERT_EQ(user.read_file("/sys/power/wakeup_count", &count), 0);
	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", count), 0);
	pm_wakeup_ws_event(ws, 0, false);
	// A wakeup event after wakeup_count was written makes the freeze attempt return -EBUSY; this
	// exercises suspend entry for the notifier case.
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	wakeup_source_unregister(ws);
}

// Each instance is named after its forget value.
INSTANTIATE_TEST_SUITE_P(Modules, ForgottenAtExit,
			 ::testing::Values(Forgotten{"none", ""},
					   Forgotten{"notifier", "notifier still registered: forgetful_pm"},
					   Forgotten{"irq", "IRQ "},
					   Forgotten{"timer", "timer pending: forgetful_timer"},
					   Forgotten{"hrtimer", "hrtimer pending: forgetful_hrtimer"},
					   Forgotten{"skb", "1 socket buffer alive, first of 5 bytes"}),
			 [](const auto &info) { return std::string(info.param.forget); });

} // namespace
