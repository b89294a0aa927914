// The brcmfmac tests' handset: boots, loads brcmfmac and radiolane and
// reaches the driver's records and the chip model behind the link.
#pragma once
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/pm_wakeup.h>

#include "bcm4375/bcm4375.h"
#include "cfg80211.h"
#include "core.h"
#include "core/sched.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "irq/gic.h"
#include "mm/failslab.h"
#include "mm/phys_space.h"
#include "module/loader.h"
#include "pci/pci_internal.h"
#include "pci_dump.h"
#include "pcie.h"
#include "pcie/exynos_pcie.h"
#include "pinctrl/samsung_pinctrl.h"
#include "wiring/wifi.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace brcmfmac_test {

// Node name of the chip model, used as the target of the knob settings that tests pass to start().
inline constexpr const char *CHIP = "pcie@13120000";

inline std::vector<uint8_t> firmware_file(const std::string &name)
{
	// Reads the whole firmware image from VESK_FIRMWARE_DIR; if the file cannot be opened, the
	// iterator starts at end-of-stream and the result is empty, which callers check before
	// comparing.
	std::ifstream in(std::string(VESK_FIRMWARE_DIR) + "/" + name, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// Matches by substring and returns the first /proc/interrupts line that contains name, or "" when
// none does.
inline std::string interrupts_line(const std::string &name)
{
	std::istringstream in(vesk::User().read_file("/proc/interrupts"));
	for (std::string l; std::getline(in, l);)
		if (l.find(name) != std::string::npos)
			return l;
	return "";
}

class Brcmfmac : public vesk::test::HandsetTest {
protected:
	void configure(vesk::KernelConfig &config) override
	{
		// Zero keeps the default schedule; any other value both seeds the kernel and turns shaking
		// on.
		if (shake_seed) {
			config.seed = shake_seed;
			config.shake = true;
		}
	}
	void TearDown() override
	{
		// Clears any allocation-failure hook before the base teardown, so a hook that captures a
		// test's locals does not stay in force afterwards.
		vesk::mm::set_failslab(nullptr);
		HandsetTest::TearDown();
	}
	// Boots, loads brcmfmac with `args`, then brings the link up: the chip is
	// found and bound on the way.
	void start(const std::string &args = "host_wake=gpa2:3", const std::vector<vesk::handset::KnobSetting> &knobs = {},
		   uint64_t run_ns = 200'000'000)
	{
		boot(knobs);
		chip = vesk::handset::wifi_chip(machine());
		ASSERT_NE(chip, nullptr);
		// Taken after boot but before the driver loads, so a later equality check counts only DMA
		// the driver allocated and failed to free.
		dma_before = dma_in_use();
		ASSERT_EQ(vesk::modprobe("brcmfmac", args), 0);
		ASSERT_EQ(vesk::modprobe("radiolane"), 0);
		machine().run_for(run_ns);
	}
	struct pci_dev *pdev()
	{
		// Endpoint at domain 0, bus 1, devfn 0; the lookup's reference is dropped at once, so the
		// pointer is only borrowed.
		struct pci_dev *dev = pci_get_domain_bus_and_slot(0, 1, 0);
		if (dev)
			pci_dev_put(dev);
		return dev;
	}
	struct brcmf_bus *bus()
	{
		struct pci_dev *dev = pdev();
		// The drvdata holds the brcmf_bus only while the driver is bound; an unbound or missing
		// device yields nullptr.
		return dev ? static_cast<struct brcmf_bus *>(dev_get_drvdata(&dev->dev)) : nullptr;
	}
	struct brcmf_pciedev_info *devinfo()
	{
		struct brcmf_bus *b = bus();
		return b ? b->bus_priv.pcie->devinfo : nullptr;
	}
	vesk::hw::SamsungPinctrl &alive()
	{
		return *dynamic_cast<vesk::hw::SamsungPinctrl *>(machine().model("pinctrl@15850000"));
	}
	static size_t dma_in_use() { return vesk::phys().dma_pool().used.size(); }
	size_t count(const std::string &text) const { return log_matching(text).size(); }
	// Nothing of a host-wake line is left.
	void expect_no_line()
	{
		EXPECT_EQ(interrupts_line("brcmf_host_wake"), "");
		EXPECT_EQ(gpiochip_is_requested(gpa2_chip(), 3), nullptr);
		if (struct pci_dev *dev = pdev()) {
			EXPECT_FALSE(device_may_wakeup(&dev->dev));
			struct gpio_desc *d = gpiod_get(&dev->dev, "host-wake", GPIOD_IN);
			// -ENOENT shows that no "host-wake" lookup entry is left for the device.
			EXPECT_EQ(PTR_ERR(d), -ENOENT); // no lookup table left behind
			if (!IS_ERR(d))
				gpiod_put(d);
		}
	}
	struct gpio_chip *gpa2_chip()
	{
		struct gpio_device *gdev = gpio_device_find_by_label("gpa2");
		struct gpio_chip *gc = gdev ? gpio_device_get_chip(gdev) : nullptr;
		gpio_device_put(gdev);
		return gc;
	}
	struct wiphy *wiphy()
	{
		struct brcmf_bus *b = bus();
		return b && b->drvr && b->drvr->config ? b->drvr->config->wiphy : nullptr;
	}
	int host_wake_irq()
	{
		auto *d = devinfo();
		// 0 also stands for no device record, so callers test for a value greater than 0.
		return d ? d->host_wake_irq : 0;
	}
	// One freeze sleep; a hardware wake after `wake_ms` if nothing else wakes it.
	int freeze(unsigned wake_ms = 1000) { return sleep(wake_ms); }

	vesk::hw::Bcm4375 *chip = nullptr;
	size_t dma_before = 0;
	uint64_t shake_seed = 0; // 0: the calm schedule
};

} // namespace brcmfmac_test
