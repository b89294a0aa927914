// Interrupts of GPIO lines: edge and level detection in the pin controller,
// a disabled edge kept for the enable, wake capability by bank, and a wake
// from suspend to idle by an alive bank's line.
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/irq.h>

#include "core/sched.h"
#include "fs/user.h"
#include "pins_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vesk::test::PinsTest;

// Records what one requested interrupt did. disable_self makes the handler turn its own interrupt
// off, which level tests need to stop a held level from firing again. irq is filled in by
// request().
struct Counter {
	int hits = 0;
	bool disable_self = false;
	int irq = 0;
};

irqreturn_t count_irq(int, void *data)
{
	auto *c = static_cast<Counter *>(data);
	c->hits++;
	// The nosync form is used because this runs inside the handler of the very interrupt being
	// disabled.
	if (c->disable_self)
		disable_irq_nosync((unsigned int)c->irq);
	return IRQ_HANDLED;
}

// Text after the last newline is dropped: "a\nb" gives just {"a"}.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t start = 0;
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		out.push_back(text.substr(start, nl - start));
	return out;
}

class GpioIrq : public PinsTest {
protected:
	// The interrupt of a line of a bank, taken through its descriptor.
	int irq_of(const char *bank, unsigned int line)
	{
		struct gpio_device *gdev = gpio_device_find_by_label(bank);
		EXPECT_NE(gdev, nullptr);
		int irq = gpiod_to_irq(gpio_device_get_desc(gdev, line));
		gpio_device_put(gdev);
		return irq;
	}
	// Advances the simulated machine by 1000 so pending interrupts get delivered.
	void settle() { machine().run_for(1000); }
	void TearDown() override
	{
		// Frees every interrupt the test requested before the board is torn down.
		for (auto [irq, c] : requested)
			free_irq((unsigned int)irq, c);
		PinsTest::TearDown();
	}
	std::vector<std::pair<int, Counter *>> requested;
	int request(int irq, Counter &c, unsigned long flags)
	{
		// c.irq is set before the request, because the handler may need it for disable_self as
		// soon as the interrupt is live. Only successful requests are recorded, so TearDown frees
		// only lines it holds.
		c.irq = irq;
		int ret = request_irq((unsigned int)irq, count_irq, flags, "vesk-test", &c);
		if (!ret)
			requested.push_back({irq, &c});
		return ret;
	}
};

TEST_F(GpioIrq, RisingEdgesOnly)
{
	Counter c;
	int irq = irq_of("gpg2", 1);
	ASSERT_GT(irq, 0);
	ASSERT_EQ(request(irq, c, IRQF_TRIGGER_RISING), 0);
	EXPECT_EQ(peric().function("gpg2", 1), vesk::hw::SamsungPinctrl::FUNC_EINT);
	// Starting low, the sequence rises at the first, third and sixth steps. The repeated low adds
	// no edge, giving 3 hits.
	for (bool level : {true, false, true, false, false, true})
		peric().drive_input("gpg2", 1, level), settle();
	EXPECT_EQ(c.hits, 3);
	EXPECT_FALSE(peric().eint_pending("gpg2", 1));
	// /proc/interrupts names the bank, the line and the trigger.
	std::string line;
	// Keeps the last line of /proc/interrupts that names this handler.
	for (std::string l : split_lines(vesk::User().read_file("/proc/interrupts")))
		if (l.find("vesk-test") != std::string::npos)
			line = l;
	EXPECT_NE(line.find(" 0     gpg2   1 Edge      vesk-test"), std::string::npos) << line;
	char head[32];
	// The line must start with the irq number right-aligned in three columns, then a count of 3.
	snprintf(head, sizeof(head), "%3d:          3 ", irq);
	EXPECT_EQ(line.find(head), 0u) << line;
}

TEST_F(GpioIrq, ALevelFiresWhileAssertedAndEnabled)
{
	Counter c;
	c.disable_self = true;
	int irq = irq_of("gpa2", 4);
	ASSERT_EQ(request(irq, c, IRQF_TRIGGER_HIGH), 0);
	// The held high level fires once, and the handler disables it. Enabling while still high fires
	// again. After the line is low, enabling adds nothing.
	alive().drive_input("gpa2", 4, true);
	settle();
	EXPECT_EQ(c.hits, 1); // the handler disabled it; the level stays
	settle();
	EXPECT_EQ(c.hits, 1);
	enable_irq((unsigned int)irq);
	settle();
	EXPECT_EQ(c.hits, 2);
	alive().drive_input("gpa2", 4, false);
	enable_irq((unsigned int)irq);
	settle();
	EXPECT_EQ(c.hits, 2);
}

TEST_F(GpioIrq, AnEdgeWhileDisabledRunsAtTheEnable)
{
	Counter c;
	int irq = irq_of("gpg2", 2);
	// IRQF_NO_AUTOEN leaves the interrupt disabled after the request. The falling edge is held
	// pending and delivered once at enable_irq.
	ASSERT_EQ(request(irq, c, IRQF_TRIGGER_FALLING | IRQF_NO_AUTOEN), 0);
	peric().drive_input("gpg2", 2, true);
	peric().drive_input("gpg2", 2, false);
	settle();
	EXPECT_EQ(c.hits, 0);
	enable_irq((unsigned int)irq);
	settle();
	EXPECT_EQ(c.hits, 1);
}

TEST_F(GpioIrq, OnlyAliveBanksWake)
{
	// gpg0 belongs to the peric controller and cannot wake, while gpa2 belongs to the alive one.
	// Wake is turned back off at once so it does not carry into later checks.
	EXPECT_EQ(irq_set_irq_wake((unsigned int)irq_of("gpg0", 5), 1), -ENXIO);
	int irq = irq_of("gpa2", 4);
	EXPECT_EQ(irq_set_irq_wake((unsigned int)irq, 1), 0);
	EXPECT_EQ(irq_set_irq_wake((unsigned int)irq, 0), 0);
	// A bank without external interrupts has no interrupt to give.
	EXPECT_EQ(irq_of("gpq0", 1), -ENXIO);
}

TEST_F(GpioIrq, AnAliveLineWakesFromSuspendToIdle)
{
	Counter c;
	c.disable_self = true;
	int irq = irq_of("gpa2", 4);
	ASSERT_EQ(request(irq, c, IRQF_TRIGGER_HIGH), 0);
	ASSERT_EQ(irq_set_irq_wake((unsigned int)irq, 1), 0);
	auto &s = vesk::sched();
	// The wake line rises 100000000 scheduler ticks after the sleep begins. Its wake interrupt
	// must end the sleep well within 1000000000 ticks, and the kernel must report it as the wakeup
	// irq.
	s.add_event(s.now() + 100000000ull, vesk::EventClass::Hardware,
		    [this] { alive().drive_input("gpa2", 4, true); });
	uint64_t start = s.now();
	EXPECT_EQ(sleep(5000), 0);
	EXPECT_LT(s.now() - start, 1000000000ull);
	EXPECT_EQ(vesk::User().read_file("/sys/power/pm_wakeup_irq"), std::to_string(irq) + "\n");
	settle();
	// The handler runs only once the system has resumed, hence the settle before counting.
	EXPECT_EQ(c.hits, 1); // after resume
	// Turns wake back off, pairing the enable above, before TearDown frees the interrupt.
	irq_set_irq_wake((unsigned int)irq, 0);
}

} // namespace
