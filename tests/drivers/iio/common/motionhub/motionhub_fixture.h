// The handset booted with motionhub's hub behind its SPI bus, for the tests
// of the thread, the boot and the IIO devices.
#pragma once

#include <linux/errno.h>
#include <linux/gpio/consumer.h>
#include <linux/interrupt.h>
#include <linux/pm_runtime.h>
#include <linux/spi/spi.h>
#include <linux/timekeeping.h>

#include "bcm4775/bcm4775.h"
#include "bcm4775/bcm4775_image.h"
#include "core/sched.h"
#include "fs/user.h"
#include "pinctrl/samsung_pinctrl.h"
#include "handset_fixture.h"
#include "machine.h"
#include "module/loader.h"
#include "wiring/hub.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace motionhub_test {

using vesk::hw::Bcm4775;
namespace img = vesk::hw::bcm4775;

// A patch as the handset's is made: an image cut into records of these sizes.
inline std::string patch(std::vector<size_t> sizes = {200, 56, 1000, 13, 600, 120}, size_t body = 4000)
{
	std::vector<uint8_t> blob = img::records(img::image(body), img::RAM_BASE, sizes);
	return img::patch_text(img::ASIC_VERSION, img::RAM_BASE, blob, blob.size());
}

class Motionhub : public vesk::test::HandsetTest {
protected:
	Bcm4775 *hub = nullptr;

	void power_up(const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		// The panel scanning out the boot picture is no part of these tests.
		std::vector<vesk::handset::KnobSetting> all = {{"decon0", "te_stops", "1"}};
		all.insert(all.end(), knobs.begin(), knobs.end());
		boot(all);
		hub = vesk::handset::hub_chip(machine());
		ASSERT_NE(hub, nullptr);
	}
	void start(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		power_up(knobs);
		ASSERT_EQ(vesk::modprobe("motionhub", args), 0);
	}
	void run_ms(uint64_t ms) { machine().run_for(ms * 1000000); }
	bool running() const { return !log_matching("running, sensors").empty(); }
	size_t gave_up() const { return log_matching("giving up after 3 boot attempts").size(); }
	size_t boots() const { return log_matching("running, sensors").size(); }
	size_t stalled() const { return log_matching("transfer stalled after").size(); }
	void set(const std::string &model, const std::string &knob, const std::string &value)
	{
		ASSERT_EQ(machine().set_knob({model, knob, value}), "");
	}
	// Runs until the hub has booted `n` times, at most `ms`.
	void run_until_booted(size_t n, uint64_t ms = 10000)
	{
		for (uint64_t t = 0; t < ms && boots() < n; t += 10)
			run_ms(10);
	}
	// Runs until `n` transfers have stalled.
	void run_until_stalled(size_t n)
	{
		for (int i = 0; i < 3000 && stalled() < n; i++)
			run_ms(10);
	}
	// Something the hub does `ms` from now.
	void at(uint64_t ms, std::function<void()> fn)
	{
		vesk::sched().add_event(vesk::sched().now() + ms * 1000000, vesk::EventClass::Hardware, std::move(fn));
	}
	struct device *controller() { return spi_device()->controller->dev.parent; }
	// Another driver takes host-req's interrupt for itself, so that motionhub
	// polls; the interrupt number, or 0. Free it with free_irq(irq, this).
	int hog_host_req_irq()
	{
		struct gpio_desc *line = gpiod_get(&spi_device()->dev, "host-req", GPIOD_IN);
		if (IS_ERR(line))
			return 0;
		int irq = gpiod_to_irq(line);
		gpiod_put(line);
		auto handler = [](int, void *) { return IRQ_HANDLED; };
		return irq > 0 && !request_irq(irq, handler, IRQF_TRIGGER_RISING, "other", this) ? irq : 0;
	}
	struct spi_device *spi_device()
	{
		struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi3.0");
		put_device(dev);
		return to_spi_device(dev);
	}
	// How long a read of /sys/power/wakeup_count waited, in ms.
	uint64_t count_read_ms()
	{
		uint64_t t0 = ktime_get();
		std::string count;
		EXPECT_EQ(vesk::User().read_file("/sys/power/wakeup_count", &count), 0);
		return (ktime_get() - t0) / 1000000;
	}
	vesk::hw::SamsungPinctrl &peric()
	{
		return dynamic_cast<vesk::hw::SamsungPinctrl &>(*machine().model("pinctrl@10430000"));
	}
	// The number before `suffix` in the first log line that has it, or -1.
	long long number_before(const std::string &suffix)
	{
		auto lines = log_matching(suffix);
		if (lines.empty())
			return -1;
		const std::string &l = lines.front();
		size_t end = l.find(suffix), start = end;
		while (start > 0 && std::isdigit((unsigned char)l[start - 1]))
			start--;
		return start == end ? -1 : std::stoll(l.substr(start, end - start));
	}
};

// The same with a firmware directory of the test's own: patch() as the
// patch file, or none.
class MotionhubPatch : public Motionhub {
protected:
	std::string dir;
	std::optional<std::string> patch_text = patch();
	MotionhubPatch()
	{
		char tmpl[] = "/tmp/vesk-hubfw-XXXXXX";
		dir = mkdtemp(tmpl) ? tmpl : "";
	}
	~MotionhubPatch() override { std::filesystem::remove_all(dir); }
	std::string firmware_dir() const override { return dir; }
	void write_patch()
	{
		if (!patch_text)
			return;
		std::filesystem::create_directories(dir + "/brcm");
		std::ofstream(dir + "/brcm/motionhub.patch") << *patch_text;
	}
	void start(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		write_patch();
		Motionhub::start(knobs, args);
	}
};

} // namespace motionhub_test
