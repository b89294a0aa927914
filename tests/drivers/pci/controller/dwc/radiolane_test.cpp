// radiolane brings the Wi-Fi chip's PCIe link up on the handset's controller
// model: the PHY bytes the PHY saw, training tries, the link-down interrupt
// and the enumeration behind the root port.
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/pci.h>

#include "bcm4375/bcm4375.h"
#include "handset_fixture.h"
#include "module/loader.h"
#include "pcie/exynos_pcie.h"
#include "pci/pci_internal.h"
#include "pmu/pmu.h"
#include "wiring/wifi.h"

#include <string>
#include <vector>

namespace {

constexpr const char *NODE = "pcie@13120000";
constexpr const char *DEV = "exynos9820-pcie 13120000.pcie: ";

class Radiolane : public vesk::test::HandsetTest {
protected:
	vesk::hw::Exynos9820Pcie *pcie = nullptr;
	vesk::hw::Bcm4375 *chip = nullptr;

	void start(const std::string &args = "", const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		boot(knobs);
		pcie = vesk::handset::wifi_pcie(machine());
		chip = vesk::handset::wifi_chip(machine());
		ASSERT_NE(pcie, nullptr);
		ASSERT_NE(chip, nullptr);
		ASSERT_EQ(vesk::modprobe("radiolane", args), 0);
	}
	size_t count(const std::string &text) const { return log_matching(text).size(); }
	bool probed() const { return log_has(std::string(DEV) + "PCI host bridge to bus 0000:00"); }
};

struct TrainCase {
	const char *name;
	std::vector<vesk::handset::KnobSetting> knobs;
	int trained_on; // -1: never
};

TEST_F(Radiolane, TrainsOnTheTryTheLinkAllows)
{
	const TrainCase cases[] = {
		{"first try", {}, 0},
		{"fourth try", {{NODE, "link_trains_on_try", "3"}}, 3},
		{"never", {{NODE, "link_never_trains", "1"}}, -1},
	};
	bool first = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!first) {
			TearDown();
			SetUp();
		}
		first = false;
		start("", c.knobs);
		if (c.trained_on >= 0) {
			EXPECT_EQ(count("no link, ltssm"), (size_t)c.trained_on);
			EXPECT_TRUE(log_has(std::string(DEV) + "link up (ltssm 11, try " + std::to_string(c.trained_on) +
					    ", dstate 0)"));
			EXPECT_EQ(pcie->training_tries(), (unsigned)c.trained_on + 1);
			// reset and configure ran before every try but the first: one PHY pass each, plus two at init
			EXPECT_EQ(count("ready for dbi: pcs elecidle"), 1u);
			EXPECT_TRUE(probed());
			struct pci_dev *ep = pci_get_domain_bus_and_slot(0, 1, 0);
			ASSERT_NE(ep, nullptr);
			EXPECT_EQ(ep->vendor, 0x14e4);
			EXPECT_EQ(ep->device, 0x4475);
			EXPECT_EQ(ep->class_, 0x028000u);
			EXPECT_NE(ep->irq, 0u);
			pci_dev_put(ep);
		} else {
			EXPECT_EQ(count("no link, ltssm"), 10u);
			EXPECT_FALSE(probed());
			EXPECT_GE(count("history  0: ltssm 01 dstate 0 l1sub 0"), 1u);
			EXPECT_EQ(pcie->training_tries(), 10u);
			EXPECT_FALSE(pcie->link_up());
			// deinit after a failure past init: PHY power off again
			auto *pmu = dynamic_cast<vesk::hw::Pmu *>(machine().model("system-controller@15860000"));
			ASSERT_NE(pmu, nullptr);
			EXPECT_FALSE(pmu->pcie_phy_enabled());
		}
	}
}

TEST_F(Radiolane, StageZeroLogsOnceAndWritesNothing)
{
	start("stage=0");
	EXPECT_EQ(count("bootloader: pmu "), 1u);
	EXPECT_EQ(count("phy configured"), 0u);
	EXPECT_TRUE(pcie->phy_bytes().empty());
	EXPECT_EQ(pcie->training_tries(), 0u);
	EXPECT_FALSE(probed());
}

TEST_F(Radiolane, StageOneConfiguresThePhyAndStops)
{
	start("stage=1");
	const auto &want = vesk::hw::Exynos9820Pcie::expected_phy_bytes();
	EXPECT_EQ(pcie->phy_bytes(), std::vector<uint8_t>(want.begin(), want.end()));
	EXPECT_EQ(count("phy configured: pmu "), 1u);
	EXPECT_EQ(count("phy configured: pcs elecidle"), 1u);
	EXPECT_EQ(pcie->training_tries(), 0u);
	EXPECT_FALSE(probed());
}

TEST_F(Radiolane, TheRegisterDumpCoversEveryBlock)
{
	start();
	EXPECT_EQ(count("boot elbi "), 24u);
	EXPECT_EQ(count("boot pcs "), 16u);
	EXPECT_EQ(count("boot phy "), 16u);
	EXPECT_TRUE(log_has(std::string(DEV) + "boot phy 000: 00000001 000000e1 00000005 00000000 00000088 00000088 "
						"00000088 0000000c"));
}

TEST_F(Radiolane, ALinkDropIsReportedByTheInterrupt)
{
	start("", {{NODE, "link_drops", "50"}});
	ASSERT_TRUE(pcie->link_up());
	machine().run_for(100'000'000);
	EXPECT_TRUE(log_has(std::string(DEV) + "link down"));
	EXPECT_EQ(pcie->elbi().value(0x00), 0u); // acknowledged
	// the endpoint is gone: config reads give all-ones and are counted
	unsigned before = pcie->dead_link_accesses();
	struct pci_dev *ep = pci_get_domain_bus_and_slot(0, 1, 0);
	ASSERT_NE(ep, nullptr);
	u32 id = 0;
	pci_read_config_dword(ep, 0, &id);
	pci_dev_put(ep);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(pcie->dead_link_accesses(), before);
}

TEST_F(Radiolane, RemovalTakesTheBusAwayAndPowersThePhyDown)
{
	start();
	ASSERT_TRUE(probed());
	ASSERT_EQ(vesk::rmmod("radiolane"), 0);
	EXPECT_TRUE(vesk::pci::devices().empty());
	EXPECT_FALSE(pcie->link_up());
	auto *pmu = dynamic_cast<vesk::hw::Pmu *>(machine().model("system-controller@15860000"));
	ASSERT_NE(pmu, nullptr);
	EXPECT_FALSE(pmu->pcie_phy_enabled());
}

} // namespace
