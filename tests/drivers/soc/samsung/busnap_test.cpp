// busnap lowers the memory-interface clock for each suspend and puts it back.
#include <linux/errno.h>
#include <linux/notifier.h>
#include <linux/suspend.h>

#include "acpm/acpm_mif.h"
#include "boot.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "module/loader.h"
#include "of/of_tree.h"

#include <linux/of.h>
#include <linux/pm_wakeup.h>

#include <string>
#include <vector>

namespace {

using vesk::User;
// Rates are handled in Hz; the log, the module parameters and mhz_history use MHz.
constexpr uint64_t MHZ = 1000000;

class Busnap : public vesk::test::HandsetTest {
protected:
	vesk::hw::AcpmMif *mif = nullptr;
	User user;

	// start() boots with the firmware's memory-interface rate set by a knob, 2093 MHz unless
	// given, then loads busnap with arguments such as sleep_mhz=0.
	void start(const std::string &args = "", uint64_t awake_hz = 2093 * MHZ)
	{
		boot({{"acpm-ipc@1a100000", "mif_hz", std::to_string(awake_hz)}});
		mif = vesk::handset::acpm_mif(machine());
		ASSERT_NE(mif, nullptr);
		ASSERT_EQ(vesk::modprobe("busnap", args), 0);
	}
	std::string stats() { return user.read_file("/sys/module/busnap/parameters/stats"); }
	std::vector<uint64_t> mhz_history()
	{
		std::vector<uint64_t> out;
		// The model records each rate it accepted, so an empty list means busnap made no
		// successful request.
		for (uint64_t hz : mif->history())
			out.push_back(hz / MHZ);
		return out;
	}
};

TEST_F(Busnap, LowersForTheSleepAndRestoresAfter)
{
	start();
	EXPECT_TRUE(log_has("busnap: MIF 2093 MHz awake, 421 MHz asleep"));
	EXPECT_EQ(user.read_file("/sys/module/busnap/parameters/sleep_mhz"), "421\n");
	ASSERT_EQ(sleep(1000), 0);
	// The expected history is one lowering to 421 MHz on the way down and one restore to the 2093
	// MHz read before it.
	EXPECT_EQ(mhz_history(), (std::vector<uint64_t>{421, 2093}));
	EXPECT_EQ(mif->rate_hz(), 2093 * MHZ);
	EXPECT_EQ(stats(), "1 sleeps at low MIF, 0 failed\n");
}

TEST_F(Busnap, ZeroLeavesTheClockAlone)
{
	start("sleep_mhz=0");
	EXPECT_TRUE(log_has("busnap: MIF 2093 MHz awake, 0 MHz asleep"));
	ASSERT_EQ(sleep(10), 0);
	EXPECT_TRUE(mhz_history().empty());
	EXPECT_EQ(stats(), "0 sleeps at low MIF, 0 failed\n");
}

TEST_F(Busnap, AnAwakeRateAtTheTargetIsNotTouched)
{
	// The awake rate already equals the 421 MHz target, so no request is made and the sleep is not
	// counted.
	start("", 421 * MHZ);
	ASSERT_EQ(sleep(10), 0);
	EXPECT_TRUE(mhz_history().empty());
	EXPECT_EQ(stats(), "0 sleeps at low MIF, 0 failed\n");
}

TEST_F(Busnap, AFailedLoweringIsCountedAndNothingIsRestored)
{
	start();
	mif->fail_requests(EIO);
	ASSERT_EQ(sleep(10), 0);
	// -5 is EIO from the model; the lowering counts as a failure, and because the rate never
	// changed no restore is sent.
	EXPECT_TRUE(log_has("busnap: 421 MHz: -5"));
	EXPECT_TRUE(mhz_history().empty());
	EXPECT_EQ(stats(), "0 sleeps at low MIF, 1 failed\n");
}

// Fails the firmware's next requests once the suspend is under way.
vesk::hw::AcpmMif *failing_mif;
// A notifier callback gets no test context, so it reaches the model through failing_mif, which
// each test sets before registering.
int fail_after_prepare(struct notifier_block *, unsigned long action, void *)
{
	if (action == PM_SUSPEND_PREPARE)
		failing_mif->fail_requests(EBUSY);
	return NOTIFY_OK;
}

TEST_F(Busnap, AFailedRestoreNamesTheSavedRateAndForgetsIt)
{
	start();
	failing_mif = mif;
	// Priority -1 orders this callback after default-priority notifiers. The lowering succeeds,
	// the restore then gets -EBUSY (-16), and the clock stays at 421 MHz.
	struct notifier_block nb = {.notifier_call = fail_after_prepare, .priority = -1};
	register_pm_notifier(&nb);
	ASSERT_EQ(sleep(10), 0);
	unregister_pm_notifier(&nb);
	EXPECT_TRUE(log_has("busnap: back to 2093 MHz: -16"));
	EXPECT_EQ(mif->rate_hz(), 421 * MHZ);

	// The next suspend starts from the rate the clock has now.
	mif->fail_requests(0);
	ASSERT_EQ(sleep(10), 0);
	// The second suspend reads 421 MHz as its awake rate, equal to the target, so it sends
	// nothing. The failed restore was never recorded, so only the first lowering is in the
	// history, and neither event changes the counts.
	EXPECT_EQ(mhz_history(), (std::vector<uint64_t>{421}));
	EXPECT_EQ(stats(), "1 sleeps at low MIF, 0 failed\n");
}

// Lets the firmware work again once busnap's lowering has failed.
int heal_after_prepare(struct notifier_block *, unsigned long action, void *)
{
	if (action == PM_SUSPEND_PREPARE)
		failing_mif->fail_requests(0);
	return NOTIFY_OK;
}

// The rate never left its awake value, so the resume has nothing to restore,
// even with the firmware answering again by then.
TEST_F(Busnap, AFailedLoweringRestoresNothingWhenTheFirmwareRecovers)
{
	start();
	failing_mif = mif;
	mif->fail_requests(EIO);
	// Running after the failed lowering, this clears the failure, so the resume could reach the
	// firmware if it tried.
	struct notifier_block nb = {.notifier_call = heal_after_prepare, .priority = -1};
	register_pm_notifier(&nb);
	ASSERT_EQ(sleep(10), 0);
	unregister_pm_notifier(&nb);
	EXPECT_TRUE(log_has("busnap: 421 MHz: -5"));
	EXPECT_TRUE(mhz_history().empty()) << "no restore of a rate it never left";
	EXPECT_EQ(mif->rate_hz(), 2093 * MHZ);
	EXPECT_EQ(stats(), "0 sleeps at low MIF, 1 failed\n");
}

// Unloading takes the notifier with it: the next sleep does not call into it.
TEST_F(Busnap, SleepAfterUnloadIsClean)
{
	start();
	ASSERT_EQ(vesk::rmmod("busnap"), 0);
	// With the module gone its PM notifier is unregistered, so the suspend makes no request.
	ASSERT_EQ(sleep(10), 0);
	EXPECT_TRUE(mhz_history().empty());
	EXPECT_EQ(mif->rate_hz(), 2093 * MHZ);
}

int change_target_while_asleep(struct notifier_block *, unsigned long action, void *)
{
	// This changes the target after busnap has lowered the rate; the restore still goes to the
	// saved awake rate.
	if (action == PM_SUSPEND_PREPARE)
		User().write_file("/sys/module/busnap/parameters/sleep_mhz", "100");
	return NOTIFY_OK;
}

TEST_F(Busnap, ChangingTheTargetWhileAsleepDoesNotChangeTheRestore)
{
	start();
	struct notifier_block nb = {.notifier_call = change_target_while_asleep, .priority = -1};
	register_pm_notifier(&nb);
	ASSERT_EQ(sleep(10), 0);
	unregister_pm_notifier(&nb);
	EXPECT_EQ(mhz_history(), (std::vector<uint64_t>{421, 2093}));
	EXPECT_EQ(user.read_file("/sys/module/busnap/parameters/sleep_mhz"), "100\n");
}

TEST_F(Busnap, StatsCountEverySleepAndEveryFailure)
{
	start();
	ASSERT_EQ(sleep(10), 0);
	ASSERT_EQ(sleep(10), 0);
	mif->fail_requests(EIO);
	ASSERT_EQ(sleep(10), 0);
	EXPECT_EQ(stats(), "2 sleeps at low MIF, 1 failed\n");
	// stats is read-only, so the write is refused with -EACCES.
	EXPECT_EQ(user.write_file("/sys/module/busnap/parameters/stats", "0"), -EACCES);
}

TEST_F(Busnap, AnAbortedSuspendStillGetsItsRateBack)
{
	start();
	struct wakeup_source *ws = wakeup_source_register(nullptr, "busy");
	__pm_stay_awake(ws);
	// The count can't be read while an event is in progress: write a stale one.
	EXPECT_EQ(user.write_file("/sys/power/wakeup_count", "0"), -EINVAL);
	__pm_relax(ws);
	// Writing back the current count arms the check, and the event reported next makes that count
	// stale. The suspend then aborts with -EBUSY after busnap has lowered the rate, yet the rate
	// still returns to 2093 MHz.
	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", user.read_file("/sys/power/wakeup_count")), 0);
	pm_wakeup_ws_event(ws, 0, false);
	EXPECT_EQ(sleep(10), -EBUSY);
	EXPECT_EQ(mhz_history(), (std::vector<uint64_t>{421, 2093}));
	wakeup_source_unregister(ws);
}

TEST_F(Busnap, LoadingFailsWithoutTheFirmwareNode)
{
	// There is no start() here, so mif stays null; the firmware node is unlinked before the module
	// loads.
	boot();
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,exynos9820-acpm-ipc");
	ASSERT_NE(np, nullptr);
	vesk::of::unlink_node(np);
	of_node_put(np);
	EXPECT_EQ(vesk::modprobe("busnap"), -ENODEV);
}

} // namespace
