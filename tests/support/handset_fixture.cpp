/*
 * Builds a virtual handset per test from the board's tree and the kernel configuration, boots it
 * when the test asks, and at teardown turns every kernel report and protocol violation the test
 * left behind into a failure. The virtual hooks a subclass overrides are read in SetUp before the
 * machine exists, and the log helpers search the kernel log's records.
 */
#include "handset_fixture.h"

#include "kernel_fixture.h"

#include <linux/suspend.h>

#include "core/sched.h"
#include "fs/user.h"
#include "printk/log.h"

namespace vesk::test {

void HandsetTest::SetUp()
{
	KernelConfig config = fixture_config();
	config.firmware_dir = firmware_dir();
	config.cmdline = kernel_cmdline();
	configure(config);
	machine_ = std::make_unique<handset::Machine>(config);
	// No hook while the test runs; only TearDown installs one, for reports raised while the
	// machine is destroyed.
	machine_->kernel().report_hook = nullptr;
	std::string err;
	ASSERT_TRUE(machine_->load_board(board_dtb(), err)) << err;
}

void HandsetTest::boot(const std::vector<handset::KnobSetting> &knobs)
{
	// An ASSERT here returns only from boot, so a failed knob or boot leaves booted_ false and the
	// test body goes on.
	for (const auto &k : knobs)
		ASSERT_EQ(machine_->set_knob(k), "");
	ASSERT_EQ(machine_->boot(), 0);
	booted_ = true;
}

void HandsetTest::TearDown()
{
	if (!machine_)
		return;
	for (const auto &b : machine_->kernel().bugs())
		ADD_FAILURE() << "kernel reported " << describe(b);
	for (const auto &v : machine_->checker().take())
		ADD_FAILURE() << "protocol violation: " << v.model << ": " << v.text;
	if (HasFailure())
		std::fprintf(stderr, "seed %llu\n--- kernel log ---\n%s",
			     (unsigned long long)machine_->kernel().config().seed, dmesg().c_str());
	// Shaken runs also print the environment that repeats the same interleaving.
	if (HasFailure() && machine_->kernel().config().shake)
		std::fprintf(stderr, "(shaken: rerun with VESK_SHAKE=1 VESK_SEED=%llu)\n",
			     (unsigned long long)machine_->kernel().config().seed);
	// Unloading the modules and freeing the machine is checked too.
	machine_->kernel().report_hook = [](const BugReport &b) {
		ADD_FAILURE() << "kernel reported at teardown " << describe(b);
	};
	machine_.reset();
}

std::vector<BugReport> HandsetTest::take_bugs(const std::string &kind)
{
	return machine_->kernel().take_bugs(kind);
}

std::string HandsetTest::dmesg() const
{
	return log().dmesg();
}

bool HandsetTest::log_has(const std::string &line) const
{
	return log().has(line);
}

std::vector<std::string> HandsetTest::log_matching(const std::string &text) const
{
	std::vector<std::string> out;
	for (const auto &r : log().records)
		if (r.text.find(text) != std::string::npos)
			out.push_back(r.text);
	return out;
}

int HandsetTest::sleep(unsigned int wake_ms, const std::string &state)
{
	// Virtual time is in nanoseconds here: wake_ms 20 schedules the wakeup 20000000 after now,
	// queued before the write so it is pending when the sleep starts.
	sched().add_event(sched().now() + wake_ms * 1000000ull, EventClass::Hardware,
			  [] { pm_system_wakeup(); });
	return User().write_file("/sys/power/state", state);
}

} // namespace vesk::test
