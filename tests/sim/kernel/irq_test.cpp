// The interrupt core: lines raised by hardware, handlers in hard-IRQ context
// and in threads, enable depth, one-shot masking, shared lines, /proc/interrupts.
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/completion.h>
#include <linux/interrupt.h>
#include <linux/mutex.h>
#include <linux/of_irq.h>
#include <linux/timekeeping.h>

#include "core/sched.h"
#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <string>
#include <vector>

namespace {

using vesk::irq::set_line;

// These are SPI numbers as set_line and pulse take them. /proc/interrupts shows them as GIC
// hardware numbers offset by 32, so 195 appears as 227 and 196 as 228.
constexpr unsigned FRAME_SPI = 195; // level high
constexpr unsigned EXTRA_SPI = 196; // rising edge

// State shared between a test and its handlers through dev_id. It holds call counts, which call
// lowers the line (0 never does), which SPI to lower, what to return, and what the handler saw of
// its context.
struct Probe {
	int calls = 0;
	int thread_calls = 0;
	int clear_after = 1; // the handler lowers the line on this call
	unsigned spi = FRAME_SPI;
	irqreturn_t ret = IRQ_HANDLED;
	bool saw_hardirq = false;
	bool masked_in_thread = false;
	unsigned irq = 0;
};

irqreturn_t counting_handler(int, void *data)
{
	auto *p = static_cast<Probe *>(data);
	p->saw_hardirq = in_hardirq();
	// The count is incremented before the compare, so clear_after 1 lowers the line on the first
	// call and 0 never matches.
	if (++p->calls == p->clear_after)
		set_line(p->spi, false);
	return p->ret;
}

irqreturn_t waking_handler(int, void *data)
{
	static_cast<Probe *>(data)->calls++;
	// Returns IRQ_WAKE_THREAD without lowering the line, leaving that to slow_thread.
	return IRQ_WAKE_THREAD;
}

irqreturn_t slow_thread(int, void *data)
{
	auto *p = static_cast<Probe *>(data);
	// Recorded before the sleep, to show whether the one-shot line is still masked while the
	// thread runs.
	p->masked_in_thread = vesk::irq::masked(p->irq);
	msleep(50);
	p->thread_calls++;
	set_line(p->spi, false);
	return IRQ_HANDLED;
}

// Loads a device tree and resolves the decon node's two interrupts into the IRQ numbers frame and
// extra, which differ from the SPI numbers used with set_line. take_interrupts passes a scheduler
// switch point, where the tests expect pending interrupts to be delivered.
class IrqTest : public vesk::test::KernelTest {
protected:
	unsigned frame = 0, extra = 0;
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		device_node *np = of_find_node_by_path("/soc@0/decon@19050000");
		frame = (unsigned)of_irq_get(np, 0);
		extra = (unsigned)of_irq_get(np, 1);
		of_node_put(np);
	}
	void take_interrupts() { vesk::sched().switch_point(); }
};

TEST_F(IrqTest, LevelLineRefiresUntilTheHandlerClearsIt)
{
	Probe p;
	// A level line stays asserted, so the handler runs again after each return until its third
	// call lowers the line. The result is three calls and three counted interrupts.
	p.clear_after = 3;
	ASSERT_EQ(request_irq(frame, counting_handler, 0, "decon", &p), 0);
	set_line(FRAME_SPI, true);
	take_interrupts();
	EXPECT_EQ(p.calls, 3);
	EXPECT_TRUE(p.saw_hardirq);
	EXPECT_EQ(vesk::irq::count(frame), 3u);
	free_irq(frame, &p);
}

TEST_F(IrqTest, EdgeLatchesWhileDisabledAndFiresOnceOnEnable)
{
	Probe p;
	p.spi = EXTRA_SPI;
	// On the edge line nothing needs lowering, and clear_after 0 never lowers it.
	p.clear_after = 0;
	ASSERT_EQ(request_irq(extra, counting_handler, 0, "extra", &p), 0);
	disable_irq(extra);
	// Two disables put the depth at 2. The two pulses latch as one pending edge, and no handler
	// runs.
	disable_irq(extra);
	vesk::irq::pulse(EXTRA_SPI);
	vesk::irq::pulse(EXTRA_SPI);
	take_interrupts();
	EXPECT_EQ(p.calls, 0);
	enable_irq(extra);
	// The first enable only brings the depth back to 1. The second reaches 0 and replays the
	// latched edge once, so two pulses give one call.
	EXPECT_EQ(p.calls, 0);
	EXPECT_EQ(vesk::irq::disable_depth(extra), 1u);
	enable_irq(extra);
	EXPECT_EQ(p.calls, 1);
	free_irq(extra, &p);
}

TEST_F(IrqTest, UnbalancedEnableWarnsLikeTheKernel)
{
	Probe p;
	ASSERT_EQ(request_irq(frame, counting_handler, 0, "decon", &p), 0);
	// The line is already enabled after request_irq, so this enable has no matching disable. It is
	// reported both as a warning bug report and in the log.
	enable_irq(frame);
	auto bugs = take_bugs("warning");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "Unbalanced enable for IRQ " + std::to_string(frame));
	EXPECT_TRUE(log_has("Unbalanced enable for IRQ " + std::to_string(frame)));
	free_irq(frame, &p);
}

TEST_F(IrqTest, NoAutoEnStaysOffUntilEnabledAndIrqsOffHoldsTheLine)
{
	Probe p;
	// IRQF_NO_AUTOEN leaves the line disabled after the request, so the asserted level is not
	// taken until enable_irq.
	ASSERT_EQ(request_irq(frame, counting_handler, IRQF_NO_AUTOEN, "decon", &p), 0);
	set_line(FRAME_SPI, true);
	take_interrupts();
	EXPECT_EQ(p.calls, 0);
	// With local interrupts off, enabling the line delivers nothing yet. local_irq_enable then
	// runs the pending handler at once, without a switch point.
	local_irq_disable();
	enable_irq(frame);
	take_interrupts();
	EXPECT_EQ(p.calls, 0);
	local_irq_enable();
	EXPECT_EQ(p.calls, 1);
	free_irq(frame, &p);
}

TEST_F(IrqTest, OneShotKeepsTheLineMaskedUntilTheThreadReturns)
{
	Probe p;
	p.irq = frame;
	// With no primary handler and IRQF_ONESHOT, the line is masked at the first interrupt and
	// stays masked while still asserted. It is unmasked only after slow_thread lowers it and
	// returns, so the count stays at 1 throughout.
	ASSERT_EQ(request_threaded_irq(frame, nullptr, slow_thread, IRQF_ONESHOT, "decon", &p), 0);
	set_line(FRAME_SPI, true);
	msleep(10); // the thread runs and sleeps with the line still asserted
	EXPECT_EQ(vesk::irq::count(frame), 1u);
	EXPECT_TRUE(vesk::irq::masked(frame));
	// After 100 ms the thread's 50 ms sleep is over, the line is low, and it is unmasked.
	msleep(100);
	EXPECT_EQ(p.thread_calls, 1);
	EXPECT_TRUE(p.masked_in_thread);
	EXPECT_FALSE(vesk::irq::masked(frame));
	EXPECT_EQ(vesk::irq::count(frame), 1u);
	free_irq(frame, &p);
}

TEST_F(IrqTest, ThreadRunsInItsOwnTaskAndDisableWaitsForIt)
{
	Probe p;
	p.irq = frame;
	ASSERT_EQ(request_threaded_irq(frame, waking_handler, slow_thread, IRQF_ONESHOT, "decon", &p), 0);
	bool named = false;
	// The handler thread's task is named irq/<irq>-<name>, here "irq/" followed by frame and
	// "-decon".
	for (auto &t : vesk::sched().tasks())
		named |= std::string(t->comm) == "irq/" + std::to_string(frame) + "-decon";
	EXPECT_TRUE(named);
	set_line(FRAME_SPI, true);
	take_interrupts();
	EXPECT_EQ(p.calls, 1);
	// disable_irq waits for a running handler thread, so it returns only after slow_thread's 50 ms
	// sleep, with thread_calls already at 1.
	s64 before = ktime_get();
	disable_irq(frame);
	EXPECT_EQ(p.thread_calls, 1);
	EXPECT_GE(ktime_get() - before, 50 * NSEC_PER_MSEC);
	enable_irq(frame);
	free_irq(frame, &p);
}

TEST_F(IrqTest, SharedLineCallsEveryActionAndCountsUnhandled)
{
	Probe a, b;
	// Both actions return IRQ_NONE, and only b lowers the line, on its first call. The one
	// interrupt calls every action once, and since none claimed it, the unhandled count is 1.
	a.ret = b.ret = IRQ_NONE;
	a.clear_after = 0;
	b.clear_after = 1;
	ASSERT_EQ(request_irq(frame, counting_handler, IRQF_SHARED, "first", &a), 0);
	ASSERT_EQ(request_irq(frame, counting_handler, IRQF_SHARED, "second", &b), 0);
	a.calls = b.calls = 0; // the shared-IRQ debug calls
	set_line(FRAME_SPI, true);
	take_interrupts();
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(b.calls, 1);
	EXPECT_EQ(vesk::irq::unhandled(frame), 1u);

	// Now a claims the interrupt. b.calls is reset so that b's clear_after matches again and the
	// line is lowered. The unhandled count stays at 1.
	a.ret = IRQ_HANDLED;
	b.calls = 0;
	set_line(FRAME_SPI, true);
	take_interrupts();
	EXPECT_EQ(a.calls, 2);
	EXPECT_EQ(vesk::irq::unhandled(frame), 1u);

	Probe c;
	// An exclusive request on a line held as shared fails. The log shows both flag words, 00000080
	// being IRQF_SHARED.
	EXPECT_EQ(request_irq(frame, counting_handler, 0, "exclusive", &c), -EBUSY);
	EXPECT_TRUE(log_has("genirq: Flags mismatch irq " + std::to_string(frame) +
			    ". 00000000 (exclusive) vs. 00000080 (first)"));
	free_irq(frame, &a);
	free_irq(frame, &b);
	EXPECT_FALSE(irq_has_action(frame));
}

// Arguments for one request_threaded_irq call that must fail with -EINVAL; dev_id chooses between
// &p and nullptr as the cookie.
struct BadRequest {
	irq_handler_t handler, thread;
	unsigned long flags;
	bool dev_id;
};

TEST_F(IrqTest, RequestsTheKernelRefuses)
{
	// The last case combines IRQF_SHARED with IRQF_NO_AUTOEN, which is refused even with a cookie.
	static const BadRequest cases[] = {
		{nullptr, nullptr, 0, true},                    // no handler at all
		{nullptr, slow_thread, 0, true},                // threaded without ONESHOT
		{counting_handler, nullptr, IRQF_SHARED, false}, // shared without a cookie
		{counting_handler, nullptr, IRQF_SHARED | IRQF_NO_AUTOEN, true},
	};
	Probe p;
	for (const auto &c : cases)
		EXPECT_EQ(request_threaded_irq(frame, c.handler, c.thread, c.flags, "bad", c.dev_id ? &p : nullptr),
			  -EINVAL);
	// 9999 is not a valid IRQ number here, so the request fails with -EINVAL.
	EXPECT_EQ(request_irq(9999, counting_handler, 0, "none", &p), -EINVAL);
}

TEST_F(IrqTest, WakeDepthCountsEnablesAndWarnsWhenUnbalanced)
{
	// Wake enables nest as a depth: two enables need two disables. A third disable at depth 0 is
	// unbalanced and warns exactly once.
	enable_irq_wake(frame);
	enable_irq_wake(frame);
	EXPECT_TRUE(vesk::irq::wake_enabled(frame));
	disable_irq_wake(frame);
	EXPECT_EQ(vesk::irq::wake_depth(frame), 1u);
	EXPECT_TRUE(vesk::irq::wake_enabled(frame));
	disable_irq_wake(frame);
	EXPECT_FALSE(vesk::irq::wake_enabled(frame));
	disable_irq_wake(frame);
	EXPECT_EQ(take_bugs("warning").size(), 1u);
}

TEST_F(IrqTest, ProcInterruptsListsActionsInTheKernelsLayout)
{
	// a and b share frame. c takes extra and is given EXTRA_SPI, so its handler would lower its
	// own line.
	Probe a, b, c;
	c.spi = EXTRA_SPI;
	ASSERT_EQ(request_irq(frame, counting_handler, IRQF_SHARED, "decon", &a), 0);
	ASSERT_EQ(request_irq(frame, counting_handler, IRQF_SHARED, "dsim", &b), 0);
	a.calls = b.calls = 0; // the shared-IRQ debug calls
	ASSERT_EQ(request_irq(extra, counting_handler, 0, "brcmf_host_wake", &c), 0);
	// One interrupt on frame, taken on CPU0, gives 1 and 0 in the CPU columns. Actions on one line
	// are listed joined by a comma, after the controller, hardware number and trigger type.
	set_line(FRAME_SPI, true);
	take_interrupts();
	char expect[512];
	snprintf(expect, sizeof(expect),
		 "           CPU0       CPU1       \n"
		 "%3u:          1          0    GIC-0 227 Level     decon, dsim\n"
		 "%3u:          0          0    GIC-0 228 Edge      brcmf_host_wake\n",
		 frame, extra);
	EXPECT_EQ(vesk::irq::proc_interrupts(), expect);
	free_irq(frame, &a);
	free_irq(frame, &b);
	free_irq(extra, &c);
}

// A shared line may fire for another device at any time: its handler is
// called once when requested and once when freed, outside any interrupt,
// as shared-IRQ debugging does.
struct ShirqCase {
	const char *name;
	unsigned long flags;
	bool devm;
	// Expected handler calls during the request and during the free: 1 each for shared lines, 0
	// for exclusive ones.
	int at_request, at_free;
};

// A bare device that holds device-managed interrupts.
void init_holder(struct device *dev)
{
	dev->init_name = "holder";
	// An empty release lets put_device drop the last reference on this stack object. Dropping it
	// releases the device's managed resources, including interrupts requested with devm.
	dev->release = [](struct device *) {};
	device_initialize(dev);
}

class SharedIrqDebug : public IrqTest, public ::testing::WithParamInterface<ShirqCase> {};

irqreturn_t noting_handler(int, void *data)
{
	auto *p = static_cast<Probe *>(data);
	p->calls++;
	// saw_hardirq is reused here: it becomes true if the handler runs in hard-IRQ context or with
	// interrupts enabled. The debug calls must come from process context with interrupts off.
	p->saw_hardirq = in_hardirq() || !irqs_disabled();
	return IRQ_NONE;
}

TEST_P(SharedIrqDebug, CallsTheHandlerAtRequestAndFree)
{
	const ShirqCase &c = GetParam();
	struct device dev = {};
	init_holder(&dev);
	Probe p;
	if (c.devm)
		ASSERT_EQ(devm_request_irq(&dev, frame, noting_handler, c.flags, "holder", &p), 0);
	else
		ASSERT_EQ(request_irq(frame, noting_handler, c.flags, "holder", &p), 0);
	EXPECT_EQ(p.calls, c.at_request);
	// For devm the put_device alone frees the interrupt; otherwise free_irq runs first and the
	// holder is dropped after.
	if (c.devm)
		put_device(&dev);
	else {
		free_irq(frame, &p);
		put_device(&dev);
	}
	EXPECT_EQ(p.calls, c.at_request + c.at_free);
	EXPECT_FALSE(p.saw_hardirq); // in process context, IRQs off
	// The debug calls are not counted as interrupts, and no real interrupt was raised.
	EXPECT_EQ(vesk::irq::count(frame), 0u);
}

INSTANTIATE_TEST_SUITE_P(Irq, SharedIrqDebug,
			 ::testing::Values(ShirqCase{"exclusive", 0, false, 0, 0},
					   ShirqCase{"shared", IRQF_SHARED, false, 1, 1},
					   ShirqCase{"devm_exclusive", 0, true, 0, 0},
					   ShirqCase{"devm_shared", IRQF_SHARED, true, 1, 1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(IrqTest, DeviceManagedInterruptIsFreedWithItsDevice)
{
	struct device dev = {};
	init_holder(&dev);
	Probe p;
	// With a null name, the action takes the device's name, "holder", as /proc/interrupts shows.
	ASSERT_EQ(devm_request_irq(&dev, frame, counting_handler, 0, nullptr, &p), 0);
	EXPECT_EQ(vesk::irq::proc_interrupts().find("holder") != std::string::npos, true);
	put_device(&dev);
	// Dropping the last reference freed the device-managed action along with the device.
	EXPECT_FALSE(irq_has_action(frame));
}

} // namespace

namespace {

// Locked from hard-IRQ context by mutex_handler, so that the sleep check fires.
DEFINE_MUTEX(irq_test_mutex);

// Each handler in this group calls something that may sleep from hard-IRQ context, then lowers the
// line so the interrupt is taken only once.
irqreturn_t msleep_handler(int, void *)
{
	msleep(1);
	set_line(FRAME_SPI, false);
	return IRQ_HANDLED;
}

irqreturn_t usleep_range_handler(int, void *)
{
	usleep_range(100, 200);
	set_line(FRAME_SPI, false);
	return IRQ_HANDLED;
}

irqreturn_t mutex_handler(int, void *)
{
	mutex_lock(&irq_test_mutex);
	mutex_unlock(&irq_test_mutex);
	set_line(FRAME_SPI, false);
	return IRQ_HANDLED;
}

irqreturn_t completion_handler(int, void *)
{
	static struct completion never;
	init_completion(&never);
	// Waits one jiffy on a completion nothing ever signals, which reaches the sleep check.
	wait_for_completion_timeout(&never, 1);
	set_line(FRAME_SPI, false);
	return IRQ_HANDLED;
}

irqreturn_t might_sleep_handler(int, void *)
{
	might_sleep();
	set_line(FRAME_SPI, false);
	return IRQ_HANDLED;
}

struct SleepCase {
	const char *name;
	irq_handler_t handler;
	const char *where; // what the report names
};

class IrqSleep : public IrqTest, public ::testing::WithParamInterface<SleepCase> {};

// Each report names the handler, not the stand-in's own line.
TEST_P(IrqSleep, InHardIrqHandlerIsReportedAtTheHandler)
{
	int cookie;
	// cookie serves only as a non-null dev_id, given again to free_irq.
	ASSERT_EQ(request_irq(frame, GetParam().handler, 0, "decon", &cookie), 0);
	set_line(FRAME_SPI, true);
	take_interrupts();
	auto bugs = take_bugs("sleep-in-atomic");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_NE(bugs[0].text.find("BUG: sleeping function called from invalid context at "),
		  std::string::npos);
	// For msleep and usleep_range the report names the handler's symbol with an offset; for the
	// lock and wait calls it names a source location in this file. It must contain neither
	// "sched_api" nor "locks.cpp".
	EXPECT_NE(bugs[0].text.find(GetParam().where), std::string::npos) << bugs[0].text;
	EXPECT_EQ(bugs[0].text.find("sched_api"), std::string::npos) << bugs[0].text;
	EXPECT_EQ(bugs[0].text.find("locks.cpp"), std::string::npos) << bugs[0].text;
	// The context line gives in_atomic 1, interrupts not disabled, and the init task with pid 1.
	EXPECT_NE(bugs[0].text.find("in_atomic(): 1, irqs_disabled(): 0, pid: 1, name: init"), std::string::npos);
	EXPECT_EQ(vesk::irq::count(frame), 1u);
	free_irq(frame, &cookie);
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, IrqSleep,
	::testing::Values(SleepCase{"msleep", msleep_handler, "msleep_handler(int, void*)+0x"},
			  SleepCase{"usleep_range", usleep_range_handler, "usleep_range_handler(int, void*)+0x"},
			  SleepCase{"mutex_lock", mutex_handler, "irq_test.cpp:"},
			  SleepCase{"wait_for_completion", completion_handler, "irq_test.cpp:"},
			  SleepCase{"might_sleep", might_sleep_handler, "irq_test.cpp:"}),
	[](const auto &info) { return std::string(info.param.name); });
} // namespace

namespace {

irqreturn_t deaf_handler(int, void *)
{
	return IRQ_NONE;
}

irqreturn_t deaf_thread(int, void *)
{
	return IRQ_NONE;
}

// Claims every interrupt but never lowers the level line, so the line refires without end.
irqreturn_t never_clearing_handler(int, void *)
{
	return IRQ_HANDLED;
}

struct StormCase {
	const char *name;
	irq_handler_t handler, thread;
	const char *kind;
	const char *text; // after "irq N"
	// Text that the report's location must contain, naming the handler or thread involved.
	const char *where;
};

class IrqStorm : public IrqTest, public ::testing::WithParamInterface<StormCase> {};

// A line nobody clears is reported and disabled within a moment of virtual time.
TEST_P(IrqStorm, IsReportedAndTheLineDisabled)
{
	const StormCase &c = GetParam();
	int cookie;
	// The thread-only case needs IRQF_ONESHOT, since a null primary handler without it is refused.
	ASSERT_EQ(request_threaded_irq(frame, c.handler, c.thread, c.thread ? IRQF_ONESHOT : 0, "decon", &cookie), 0);
	s64 start = ktime_get();
	set_line(FRAME_SPI, true);
	msleep(1);
	auto bugs = take_bugs(c.kind);
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_EQ(bugs[0].text, "irq " + std::to_string(frame) + c.text);
	EXPECT_NE(bugs[0].where.find(c.where), std::string::npos) << bugs[0].where;
	EXPECT_EQ(vesk::irq::disable_depth(frame), 1u);
	// The storm must be caught within one second of virtual time, with between 99901 and 100001
	// interrupts taken.
	EXPECT_LT(ktime_get() - start, (s64)NSEC_PER_SEC);
	uint64_t taken = vesk::irq::count(frame);
	EXPECT_GE(taken, 99901u);
	EXPECT_LE(taken, 100001u);
	// A further millisecond with the line still high adds no interrupts, so the line stayed
	// disabled.
	msleep(1);
	EXPECT_EQ(vesk::irq::count(frame), taken);
	free_irq(frame, &cookie);
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, IrqStorm,
	::testing::Values(StormCase{"unhandled", deaf_handler, nullptr, "spurious-irq", ": nobody cared", "deaf_handler"},
			  StormCase{"unhandled_in_thread", nullptr, deaf_thread, "spurious-irq", ": nobody cared",
				    "deaf_thread"},
			  StormCase{"handled_but_never_cleared", never_clearing_handler, nullptr, "irq-storm",
				    " keeps firing without the line being cleared", "never_clearing_handler"}),
	[](const auto &info) { return std::string(info.param.name); });

irqreturn_t frame_raising_extra(int, void *)
{
	set_line(FRAME_SPI, false);
	vesk::irq::pulse(EXTRA_SPI);
	return IRQ_HANDLED;
}

irqreturn_t extra_raising_frame(int, void *)
{
	set_line(FRAME_SPI, true);
	return IRQ_HANDLED;
}

// Two handlers that raise each other's line clear their own each time, yet
// no time ever passes: the first to reach the limit is reported and disabled.
TEST_F(IrqTest, LinesRaisingEachOtherAreAStorm)
{
	int a, b;
	ASSERT_EQ(request_irq(frame, frame_raising_extra, 0, "decon", &a), 0);
	ASSERT_EQ(request_irq(extra, extra_raising_frame, 0, "extra", &b), 0);
	set_line(FRAME_SPI, true);
	take_interrupts();
	auto bugs = take_bugs("irq-storm");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_EQ(bugs[0].text, "irq " + std::to_string(frame) + " keeps firing, raised again by another interrupt");
	EXPECT_NE(bugs[0].where.find("frame_raising_extra"), std::string::npos) << bugs[0].where;
	EXPECT_EQ(vesk::irq::disable_depth(frame), 1u);
	// Only frame is disabled, at exactly 100000 interrupts, while extra keeps depth 0.
	EXPECT_EQ(vesk::irq::disable_depth(extra), 0u);
	EXPECT_EQ(vesk::irq::count(frame), 100000u);
	free_irq(extra, &b);
	free_irq(frame, &a);
}

TEST_F(IrqTest, NobodyCaredNamesTheHandlersInTheLog)
{
	int cookie;
	ASSERT_EQ(request_irq(frame, deaf_handler, 0, "decon", &cookie), 0);
	set_line(FRAME_SPI, true);
	take_interrupts();
	ASSERT_EQ(take_bugs("spurious-irq").size(), 1u);
	std::string irq = std::to_string(frame);
	EXPECT_TRUE(log_has("irq " + irq + ": nobody cared (try booting with the \"irqpoll\" option)"));
	// The log carries both of the kernel's lines: the nobody-cared message with its irqpoll hint,
	// and the notice that the IRQ is disabled.
	EXPECT_TRUE(log_has("Disabling IRQ #" + irq));
	free_irq(frame, &cookie);
}

// Now and then an interrupt nobody claims is no storm: the count starts over.
TEST_F(IrqTest, SporadicUnhandledInterruptsAreNotReported)
{
	int cookie;
	ASSERT_EQ(request_irq(frame, deaf_handler, IRQF_SHARED, "decon", &cookie), 0);
	for (int i = 0; i < 200; i++) {
		vesk::irq::pulse(FRAME_SPI);
		take_interrupts();
		// 150 ms between pulses spreads the 200 unclaimed interrupts out in time. None of them is
		// reported, and the line is never disabled.
		msleep(150);
	}
	EXPECT_EQ(vesk::irq::count(frame), 200u);
	EXPECT_EQ(vesk::irq::disable_depth(frame), 0u);
	free_irq(frame, &cookie);
}

} // namespace
