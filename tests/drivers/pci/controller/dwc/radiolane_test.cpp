// radiolane brings the Wi-Fi chip's PCIe link up on the handset's controller
// model: the PHY bytes the PHY saw, training tries, the link-down interrupt
// and the enumeration behind the root port.
#include <linux/errno.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/platform_device.h>

#include "bcm4375/bcm4375.h"
#include "handset_fixture.h"
#include "irq/gic.h"
#include "module/loader.h"
#include "pcie/exynos_pcie.h"
#include "pci/pci_internal.h"
#include "pinctrl/samsung_pinctrl.h"
#include "pmu/pmu.h"
#include "sysreg/sysreg.h"
#include "fs/user.h"
#include "core/sched.h"
#include "power/power.h"
#include "wiring/wifi.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char *NODE = "pcie@13120000";
constexpr const char *DEV = "exynos9820-pcie 13120000.pcie: ";

std::string dev_line(const std::string &text)
{
	return std::string(DEV) + text;
}

// A board variant compiled next to this test.
std::string variant(const std::string &name)
{
	return std::string(RADIOLANE_DTB_DIR) + "/" + name + ".dtb";
}

class Radiolane : public vesk::test::HandsetTest {
protected:
	std::string board_dtb() const override { return board_.empty() ? HandsetTest::board_dtb() : board_; }

	// Starts over on another board (a table's next case).
	void restart(const std::string &board)
	{
		TearDown();
		board_ = board;
		writes_.clear();
		SetUp();
	}
	void start(const std::string &args = "", const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		boot(knobs);
		pcie = vesk::handset::wifi_pcie(machine());
		chip = vesk::handset::wifi_chip(machine());
		ASSERT_NE(pcie, nullptr);
		ASSERT_NE(chip, nullptr);
		watch(pcie->elbi());
		watch(pcie->phy());
		watch(pcie->pcs());
		watch(pmu().regs());
		watch(sysreg().regs());
		if (before_load)
			before_load();
		ASSERT_EQ(vesk::modprobe("radiolane", args), 0);
	}
	// Counts the bus writes a block receives from here on; `settings_`
	// leaves out the interrupt handler's status write-backs.
	void watch(vesk::hw::RegisterBlock &block)
	{
		auto *n = &writes_[block.name()];
		bool elbi = block.name() == "pcie-elbi";
		block.trace = [this, n, elbi](const vesk::hw::RegisterAccess &a) {
			*n += a.write;
			settings_ += a.write && !(elbi && a.offset < 0x0c);
		};
	}
	unsigned writes() const
	{
		unsigned n = 0;
		for (const auto &[name, count] : writes_)
			n += count;
		return n;
	}
	vesk::hw::Pmu &pmu() { return *dynamic_cast<vesk::hw::Pmu *>(machine().model("system-controller@15860000")); }
	vesk::hw::Sysreg &sysreg() { return *dynamic_cast<vesk::hw::Sysreg *>(machine().model("syscon@13020000")); }
	vesk::hw::SamsungPinctrl &peric()
	{
		return *dynamic_cast<vesk::hw::SamsungPinctrl *>(machine().model("pinctrl@10430000"));
	}
	size_t count(const std::string &text) const { return log_matching(text).size(); }
	bool probed() const { return log_has(dev_line("PCI host bridge to bus 0000:00")); }
	bool bound()
	{
		struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "13120000.pcie");
		bool ret = dev && dev->driver;
		put_device(dev);
		return ret;
	}
	struct pci_dev *endpoint() { return pci_get_domain_bus_and_slot(0, 1, 0); }

	vesk::hw::Exynos9820Pcie *pcie = nullptr;
	vesk::hw::Bcm4375 *chip = nullptr;
	std::function<void()> before_load;
	std::string board_;
	std::map<std::string, unsigned> writes_;
	unsigned settings_ = 0;
};

// What a bring-up leaves behind, per model state.
struct BringUp {
	const char *name;
	std::string board; // "" = the handset's
	std::string args;
	std::vector<vesk::handset::KnobSetting> knobs;
	bool bound;
	int trained_on;          // -1: never
	unsigned tries;          // training tries the controller saw
	unsigned phy_configs;    // full PHY configurations it saw
	std::vector<std::string> lines; // log lines, exactly
	bool wlan_en;            // the chip's supply at the end
	bool phy_power;          // PMU 0x71C bit 0 at the end
};

TEST_F(Radiolane, BringUpFollowsTheModelState)
{
	const std::string perst = "exynos9820-pcie 13120000.pcie: error -ENOENT: no PERST# gpio";
	const BringUp cases[] = {
		{"first try", "", "", {}, true, 0, 1, 2, {dev_line("link up (ltssm 11, try 0, dstate 0)")}, true, true},
		{"fourth try",
		 "",
		 "",
		 {{NODE, "link_trains_on_try", "3"}},
		 true,
		 3,
		 4,
		 5,
		 {dev_line("no link, ltssm 02 (try 0)"), dev_line("no link, ltssm 02 (try 2)"),
		  dev_line("link up (ltssm 11, try 3, dstate 0)")},
		 true,
		 true},
		{"never",
		 "",
		 "",
		 {{NODE, "link_never_trains", "1"}},
		 false,
		 -1,
		 10,
		 11,
		 {dev_line("no link, ltssm 02 (try 9)"), dev_line("history  0: ltssm 01 dstate 0 l1sub 0"),
		  dev_line("history  1: ltssm 02 dstate 0 l1sub 0")},
		 false,
		 false},
		{"stalls in L2/L3 ready",
		 "",
		 "",
		 {{NODE, "ltssm_stuck", "0x15"}},
		 false,
		 -1,
		 10,
		 11,
		 {dev_line("no link, ltssm 15 (try 0)"), dev_line("history  1: ltssm 15 dstate 0 l1sub 0")},
		 false,
		 false},
		{"stage 1", "", "stage=1", {}, false, -1, 0, 1, {}, false, true},
		{"no vpcie", variant("no-vpcie"), "", {}, false, -1, 10, 11, {}, false, false},
		{"no elbi", variant("no-elbi"), "", {}, false, -1, 0, 0, {}, false, false},
		{"no PMU", variant("no-pmu"), "", {}, false, -1, 0, 0,
		 {dev_line("error -ENODEV: no PMU syscon")}, false, false},
		{"no sysreg", variant("no-sysreg"), "", {}, false, -1, 0, 0,
		 {dev_line("error -ENODEV: no sysreg")}, false, false},
		{"no PERST#", variant("no-perst"), "", {}, false, -1, 0, 0, {perst}, false, false},
	};
	bool first = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!first || !c.board.empty())
			restart(c.board);
		first = false;
		start(c.args, c.knobs);
		EXPECT_EQ(bound(), c.bound);
		EXPECT_EQ(probed(), c.bound);
		EXPECT_EQ(pcie->training_tries(), c.tries);
		EXPECT_EQ(pcie->phy_configurations(), c.phy_configs);
		EXPECT_EQ(count("no link, ltssm"), c.trained_on >= 0 ? (size_t)c.trained_on : c.tries);
		EXPECT_EQ(count("link up (ltssm"), c.trained_on >= 0 ? 1u : 0u);
		for (const auto &line : c.lines)
			EXPECT_TRUE(log_has(line)) << line;
		EXPECT_EQ(peric().output_level("gpg0", 5).value_or(false), c.wlan_en);
		EXPECT_EQ(pmu().pcie_phy_enabled(), c.phy_power);
		// PERST# (active low on gpg0 6) is released only while the link is in use
		if (c.board != variant("no-perst")) {
			EXPECT_EQ(peric().output_level("gpg0", 6).value_or(false), c.bound);
		}
		if (c.trained_on >= 0) {
			EXPECT_EQ(count("ready for dbi: pcs elecidle"), 1u);
			struct pci_dev *ep = endpoint();
			ASSERT_NE(ep, nullptr);
			EXPECT_EQ(ep->vendor, 0x14e4);
			EXPECT_EQ(ep->device, 0x4475);
			EXPECT_EQ(ep->class_, 0x028000u);
			EXPECT_NE(ep->irq, 0u);
			pci_dev_put(ep);
		} else {
			EXPECT_TRUE(vesk::pci::devices().empty());
		}
	}
}

TEST_F(Radiolane, StageZeroLogsOnceAndWritesNothing)
{
	start("stage=0");
	EXPECT_EQ(count("pcie: "), 1u);
	EXPECT_EQ(log_matching("pcie: ")[0],
		  dev_line("bootloader: pmu 00000000 sysreg 00000000/00000000 elbi ltssm 00 l12err 00000000 qch 00000fff"));
	EXPECT_EQ(settings_, 0u);
	// only the shared handler's zero write-backs, called by the kernel once
	// when the line is requested and once when the failed probe frees it
	EXPECT_EQ(writes(), 6u);
	EXPECT_EQ(pcie->elbi().value(0x00) | pcie->elbi().value(0x04) | pcie->elbi().value(0x08), 0u);
	EXPECT_TRUE(pcie->phy_bytes().empty());
	EXPECT_FALSE(bound());
	EXPECT_FALSE(peric().output_level("gpg0", 5).value_or(false));
}

TEST_F(Radiolane, StageOneConfiguresThePhyAndStops)
{
	start("stage=1");
	const auto &want = vesk::hw::Exynos9820Pcie::expected_phy_bytes();
	EXPECT_EQ(pcie->phy_bytes(), std::vector<uint8_t>(want.begin(), want.end()));
	EXPECT_EQ(count("phy configured: pmu "), 1u);
	EXPECT_TRUE(log_has(dev_line("phy configured: pcs elecidle 00000000 phy pll 80")));
	EXPECT_EQ(count("ready for dbi"), 0u);
	EXPECT_EQ(writes_["pcie-elbi"] > 0, true);
	EXPECT_EQ(sysreg().regs().value(0x1044) & 0x2, 0x2u);
	EXPECT_EQ(sysreg().regs().value(0x1050) & 0x10fe, 0x100cu);
	EXPECT_EQ(pcie->training_tries(), 0u);
	EXPECT_FALSE(peric().output_level("gpg0", 5).value_or(true)); // vpcie off again
	EXPECT_FALSE(bound());
}

TEST_F(Radiolane, TheBootloaderStateIsLoggedAsFound)
{
	start("stage=0", {{NODE, "bootloader_link", "1"}});
	EXPECT_TRUE(log_has(
		dev_line("bootloader: pmu 00000000 sysreg 00000000/00000000 elbi ltssm 01 l12err 00000000 qch 00000fff")));
}

TEST_F(Radiolane, TheRegisterDumpCoversEveryBlock)
{
	start();
	EXPECT_EQ(count("boot elbi "), 24u);
	EXPECT_EQ(count("boot pcs "), 16u);
	EXPECT_EQ(count("boot phy "), 16u);
	EXPECT_TRUE(log_has(dev_line("boot phy 000: 00000001 000000e1 00000005 00000000 00000088 00000088 "
				     "00000088 0000000c")));
	EXPECT_TRUE(log_has(dev_line("boot elbi 1c0: 00000000 00000000 00000000 00000000 00000001 00000000 "
				     "00000000 00000000")));
	// the port logic values, written with read-only writes enabled around them
	EXPECT_EQ(pcie->dbi_word(0xb40), 0x1au);
	EXPECT_EQ(pcie->dbi_word(0xb44), 0xeau);
	EXPECT_EQ(pcie->dbi_word(0x8bc) & 1, 0u);
}

TEST_F(Radiolane, WlanRegOnKeepsItsLevelInSleepOnlyWithASupply)
{
	start();
	EXPECT_EQ(peric().pdn_function("gpg0", 5), 3u);
	EXPECT_EQ(peric().pdn_pull("gpg0", 5), 0u);
	EXPECT_EQ(count("WLAN_REG_ON"), 0u);

	restart(variant("no-vpcie"));
	start();
	EXPECT_NE(peric().pdn_function("gpg0", 5), 3u);
	EXPECT_EQ(count("WLAN_REG_ON"), 0u);

	// without the gpg0 bank the supply sits on gpa0 1
	restart(variant("no-gpg0"));
	start();
	EXPECT_TRUE(log_has(dev_line("no gpg0: WLAN_REG_ON drops in a SoC sleep")));
	EXPECT_EQ(count("WLAN_REG_ON power-down config"), 0u);
}

// A "gpg0" chip that no pin controller serves: its pin configuration fails.
struct gpio_chip lone_gpg0 = [] {
	struct gpio_chip gc = {};
	gc.label = "gpg0";
	gc.base = -1;
	gc.ngpio = 8;
	return gc;
}();

TEST_F(Radiolane, AFailingPinConfigurationOnlyWarns)
{
	restart(variant("no-gpg0"));
	before_load = [] { ASSERT_EQ(gpiochip_add_data(&lone_gpg0, nullptr), 0); };
	start();
	EXPECT_TRUE(log_has(dev_line("WLAN_REG_ON power-down config: -517")));
	EXPECT_EQ(count("no gpg0"), 0u);
	EXPECT_EQ(pcie->training_tries(), 10u); // the probe went on
	ASSERT_EQ(vesk::rmmod("radiolane"), 0);
	gpiochip_remove(&lone_gpg0);
}

TEST_F(Radiolane, ALinkDropIsReportedByTheInterrupt)
{
	start("", {{NODE, "link_drops", "50"}});
	ASSERT_TRUE(pcie->link_up());
	EXPECT_EQ(pcie->elbi().value(0x0c), 0x55u | (1u << 30));
	machine().run_for(100'000'000);
	EXPECT_TRUE(log_has(dev_line("link down")));
	EXPECT_EQ(pcie->elbi().value(0x00), 0u); // acknowledged
	EXPECT_FALSE(pcie->irq(0)->level());
	// the endpoint is gone: config reads give all-ones without reaching the link
	unsigned before = pcie->dead_link_accesses();
	struct pci_dev *ep = endpoint();
	ASSERT_NE(ep, nullptr);
	u32 id = 0;
	pci_read_config_dword(ep, 0, &id);
	pci_dev_put(ep);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(pcie->dead_link_accesses(), before);
}

// Another handler on the shared line: it takes the chip's INTx down.
struct IntxSink {
	vesk::hw::Bcm4375 *chip;
	irqreturn_t ret;
	unsigned calls = 0;
};

irqreturn_t intx_sink(int, void *arg)
{
	auto *s = static_cast<IntxSink *>(arg);
	s->calls++;
	s->chip->intx(false);
	return s->ret;
}

TEST_F(Radiolane, TheLegacyInterruptIsLeftToTheEndpointsDriver)
{
	for (irqreturn_t theirs : {IRQ_HANDLED, IRQ_NONE}) {
		SCOPED_TRACE(theirs == IRQ_HANDLED ? "claimed by the endpoint's driver" : "claimed by nobody");
		if (theirs == IRQ_NONE)
			restart("");
		start();
		struct pci_dev *ep = endpoint();
		ASSERT_NE(ep, nullptr);
		unsigned int irq = ep->irq;
		pci_dev_put(ep);
		IntxSink sink{chip, theirs};
		ASSERT_EQ(request_irq(irq, intx_sink, IRQF_SHARED, "intx-sink", &sink), 0);
		sink.calls = 0; // the kernel's call of a shared handler at request
		unsigned status_writes = writes_["pcie-elbi"];
		uint64_t unhandled = vesk::irq::unhandled(irq);
		chip->intx(true);
		machine().run_for(1'000'000);
		EXPECT_EQ(sink.calls, 1u);
		// INTx shows in no ELBI status word; radiolane still writes the three zeros back
		EXPECT_EQ(pcie->elbi().value(0x00) | pcie->elbi().value(0x04) | pcie->elbi().value(0x08), 0u);
		EXPECT_EQ(writes_["pcie-elbi"] - status_writes, 3u);
		EXPECT_EQ(vesk::irq::unhandled(irq) - unhandled, theirs == IRQ_NONE ? 1u : 0u);
		EXPECT_EQ(count("link down"), 0u);
		free_irq(irq, &sink);
	}
}

TEST_F(Radiolane, L2ReadyCountsAsALink)
{
	start();
	struct pci_dev *ep = endpoint();
	ASSERT_NE(ep, nullptr);
	pcie->elbi().write(0x40, 1, 4); // L2/L3 entry allowed
	pcie->elbi().write(0x4c, 1, 4); // PME_Turn_Off acknowledged: L2/L3 ready
	ASSERT_EQ(pcie->ltssm(), 0x15u);
	u32 id = 0;
	pci_read_config_dword(ep, 0, &id);
	pci_dev_put(ep);
	EXPECT_EQ(id, 0x447514e4u); // the request went out on the link
}

TEST_F(Radiolane, RemovalTakesTheBusAwayAndPowersThePhyDown)
{
	start();
	ASSERT_TRUE(probed());
	ASSERT_EQ(vesk::rmmod("radiolane"), 0);
	EXPECT_TRUE(vesk::pci::devices().empty());
	EXPECT_FALSE(pcie->link_up());
	EXPECT_FALSE(pmu().pcie_phy_enabled());
	EXPECT_FALSE(peric().output_level("gpg0", 5).value_or(false));
	EXPECT_FALSE(peric().output_level("gpg0", 6).value_or(true)); // PERST# asserted
	EXPECT_EQ(pcie->elbi().value(0x2c), 0u);
}

TEST_F(Radiolane, RemovalUnderTheWifiDriverTakesItsDeviceAwayFirst)
{
	boot();
	chip = vesk::handset::wifi_chip(machine());
	ASSERT_EQ(vesk::modprobe("brcmfmac", "host_wake=gpa2:3"), 0);
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	ASSERT_TRUE(chip->firmware_running());
	// The Linux number depends on the interrupts mapped before it on the board.
	ASSERT_EQ(log_matching("brcmfmac: brcmf_pcie_host_wake_setup: host wake on gpa2:3 (IRQ ").size(), 1u);
	ASSERT_EQ(vesk::rmmod("radiolane"), 0);
	// the chip's driver let go of it while the link was still up
	EXPECT_EQ(chip->unpowered_accesses(), 0u);
	EXPECT_TRUE(vesk::pci::devices().empty());
	EXPECT_FALSE(pmu().pcie_phy_enabled());
	EXPECT_FALSE(chip->firmware_running()); // WLAN_REG_ON dropped with vpcie
	EXPECT_TRUE(vesk::module_loaded("brcmfmac"));
	ASSERT_EQ(vesk::rmmod("brcmfmac"), 0);
	// and both come back
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	EXPECT_TRUE(vesk::module_loaded("brcmfmac"));
	EXPECT_TRUE(chip->firmware_running());
}

// A sleep and its wake, as the table below sets them up.
struct SocSleep {
	const char *name;
	std::string state;                             // "freeze" or "deep"
	std::string pad_bit;                           // the parameter at load
	std::vector<vesk::handset::KnobSetting> knobs; // the SoC and the link across the sleep
	bool link_drops_before = false;                // the link is down when the sleep starts (no Wi-Fi driver)
	unsigned pme_turn_offs;                        // PME_Turn_Off messages sent
	int result;                                    // of the resume callback
	std::vector<std::string> lines;                // radiolane's own lines in the resume, in order
	int pad_bit_after;
	bool link_after;
};

const std::string up = "link up (ltssm 11, try 0, dstate 0)";
const std::string lost = "no link after the SoC sleep: -110";
const SocSleep soc_sleeps[] = {
		{"suspend to idle", "freeze", "15", {}, false, 0, 0, {}, 15, true},
		{"deep, pads released", "deep", "15", {}, false, 1, 0, {"FSYS1 pads released (TOP_OUT bit 15)", up}, 15, true},
		{"deep, nothing held", "deep", "15", {{"system-controller@15860000", "retention_held", "0"}}, false, 1, 0,
		 {up}, 15, true},
		{"deep, link already down", "deep", "15", {}, true, 0, 0, {"FSYS1 pads released (TOP_OUT bit 15)", up}, 15,
		 true},
		{"deep, no PME_TO_Ack", "deep", "15", {{NODE, "no_pme_to_ack", "1"}}, false, 1, 0,
		 {"FSYS1 pads released (TOP_OUT bit 15)", up}, 15, true},
		{"deep, no L2/L3 ready", "deep", "15", {{NODE, "no_l23_ready", "1"}}, false, 1, 0,
		 {"FSYS1 pads released (TOP_OUT bit 15)", up}, 15, true},
		{"search finds 12 after 10 and 11",
		 "deep",
		 "-1",
		 {{"system-controller@15860000", "fsys1_bit", "12"}},
		 false,
		 1,
		 0,
		 {"TOP_OUT bit 10 released: still no link", "TOP_OUT bit 11 released: still no link", up,
		  "TOP_OUT bit 12 released: link up"},
		 12,
		 true},
		{"search skips what nothing held",
		 "deep",
		 "-1",
		 {{"system-controller@15860000", "fsys1_bit", "12"},
		  {"system-controller@15860000", "retention_held", "0x1000"}},
		 false,
		 1,
		 0,
		 {up, "TOP_OUT bit 12 released: link up"},
		 12,
		 true},
		{"search reaches the last bit",
		 "deep",
		 "-1",
		 {{"system-controller@15860000", "fsys1_bit", "19"}},
		 false,
		 1,
		 0,
		 {"TOP_OUT bit 10 released: still no link", "TOP_OUT bit 18 released: still no link", up,
		  "TOP_OUT bit 19 released: link up"},
		 19,
		 true},
		{"the wrong bit", "deep", "14", {}, false, 1, -110, {lost}, 14, false},
		{"out of range", "deep", "5", {}, false, 1, -110, {lost}, 5, false},
		{"search fails",
		 "deep",
		 "-1",
		 {{NODE, "link_never_trains", "1"}, {"system-controller@15860000", "retention_held", "0x8000"}},
		 false,
		 1,
		 -110,
		 {"TOP_OUT bit 15 released: still no link", lost},
		 -1,
		 false},
};

// radiolane's no-IRQ sleep callbacks across suspend-to-idle and a firmware
// suspend, the pad retention found and released, and the lines it logs.
class RadiolaneSleep : public Radiolane, public ::testing::WithParamInterface<SocSleep> {};

TEST_P(RadiolaneSleep, TheLinkAcrossASocSleep)
{
	const SocSleep &c = GetParam();
	start("pad_bit=" + c.pad_bit);
	machine().run_for(200'000'000);
	ASSERT_TRUE(pcie->link_up());
	for (const auto &k : c.knobs)
		ASSERT_EQ(machine().set_knob(k), "");
	if (c.link_drops_before) {
		// no driver on the chip to find the dead link first
		ASSERT_EQ(vesk::rmmod("brcmfmac"), 0);
		pcie->drop_link();
	}
	size_t log_from = log_matching("").size();
	unsigned pme_before = pcie->pme_turn_offs(), settings = settings_;
	if (c.state == "deep") {
		ASSERT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
	}
	ASSERT_EQ(sleep(1000, c.state == "deep" ? "mem" : "freeze"), 0);
	// the PM core names a failed no-IRQ resume with its error
	EXPECT_EQ(count("failed to resume noirq"), c.result ? 1u : 0u);
	if (c.result) {
		EXPECT_TRUE(log_has(dev_line("failed to resume noirq: error " + std::to_string(c.result))));
	}
	EXPECT_EQ(pcie->pme_turn_offs() - pme_before, c.pme_turn_offs);
	if (c.state == "freeze") {
		EXPECT_EQ(settings_, settings); // nothing but the interrupt's status write-backs
	}
	// radiolane's lines of the resume, in this order among the bring-up's others
	std::vector<std::string> after = log_matching("");
	after.erase(after.begin(), after.begin() + (long)log_from);
	auto at = after.begin();
	for (const auto &want : c.lines) {
		auto it = std::find(at, after.end(), dev_line(want));
		EXPECT_NE(it, after.end()) << want;
		if (it != after.end())
			at = it + 1;
	}
	if (c.state == "freeze") {
		EXPECT_EQ(count("resume: pmu"), 0u);
		EXPECT_EQ(count("FSYS1"), 0u);
	} else {
		// the bring-up ran with the resume labels, the supply left on
		EXPECT_GE(count("resume: pmu "), 1u);
		EXPECT_GE(count("resume elbi 000:"), 1u);
		EXPECT_EQ(count("bootloader: pmu"), 1u);
		EXPECT_TRUE(peric().output_level("gpg0", 5).value_or(false));
	}
	EXPECT_EQ(vesk::User().read_file("/sys/module/radiolane/parameters/pad_bit"),
		  std::to_string(c.pad_bit_after) + "\n");
	EXPECT_EQ(pcie->link_up(), c.link_after);
	// a failed resume leaves what its last try left: PHY on, PERST# asserted, LTSSM off
	EXPECT_TRUE(pmu().pcie_phy_enabled());
	EXPECT_EQ(peric().output_level("gpg0", 6).value_or(false), c.link_after);
	EXPECT_EQ(pcie->elbi().value(0x2c), c.link_after ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sleeps, RadiolaneSleep, ::testing::ValuesIn(soc_sleeps),
			 [](const ::testing::TestParamInfo<SocSleep> &info) {
				 std::string n = info.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

TEST_F(Radiolane, TheSuspendTakesTheLinkDownInOrder)
{
	start();
	machine().run_for(200'000'000);
	ASSERT_TRUE(pcie->link_up());
	ASSERT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
	// what the SoC's power switch finds when it goes off
	bool pll_stopped = false, phy_on = true, perst_low = false, link = true;
	uint32_t en0 = 0, sts0 = 0;
	auto &a = vesk::pm::area();
	auto machine_power = a.soc_power;
	a.soc_power = [&](bool on) {
		if (!on) {
			pll_stopped = pcie->pll_stopped();
			phy_on = pmu().pcie_phy_enabled();
			perst_low = !peric().output_level("gpg0", 6).value_or(true);
			link = pcie->link_up();
			en0 = pcie->elbi().value(0x0c);
			sts0 = pcie->elbi().value(0x00);
		}
		machine_power(on);
	};
	ASSERT_EQ(sleep(1000, "mem"), 0);
	EXPECT_TRUE(pll_stopped);
	EXPECT_FALSE(phy_on);
	EXPECT_TRUE(perst_low);
	EXPECT_FALSE(link);
	EXPECT_EQ(en0 & (1u << 30), 0u); // no link-down interrupt on the way down
	EXPECT_EQ(sts0 & (1u << 30), 0u);
	EXPECT_EQ(count("no PME_TO_Ack"), 0u);
	EXPECT_EQ(count("no L2/L3 Ready"), 0u);
	// up again, the link-down interrupt back on
	EXPECT_TRUE(pcie->link_up());
	EXPECT_EQ(pcie->elbi().value(0x0c) & (1u << 30), 1u << 30);
	// a second resume call finds nothing to do
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "13120000.pcie");
	ASSERT_NE(dev, nullptr);
	unsigned settings = settings_;
	EXPECT_EQ(dev->driver->pm->resume_noirq(dev), 0);
	EXPECT_EQ(settings_, settings);
	put_device(dev);
}

// A resume that found no link leaves `resuming` clear: the next firmware
// suspend runs its whole sequence again and its resume trains the link.
TEST_F(Radiolane, AResumeAfterAFailedResume)
{
	start("pad_bit=14");
	machine().run_for(200'000'000);
	ASSERT_TRUE(pcie->link_up());
	ASSERT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
	ASSERT_EQ(sleep(1000, "mem"), 0);
	ASSERT_TRUE(log_has(dev_line("no link after the SoC sleep: -110")));
	ASSERT_FALSE(pcie->link_up());
	ASSERT_EQ(vesk::User().write_file("/sys/module/radiolane/parameters/pad_bit", "15"), 0);
	unsigned pme = pcie->pme_turn_offs();
	size_t resumes = count("resume: pmu ");
	ASSERT_EQ(sleep(1000, "mem"), 0);
	EXPECT_EQ(pcie->pme_turn_offs(), pme) << "no link to turn off";
	EXPECT_EQ(count("FSYS1 pads released (TOP_OUT bit 15)"), 1u);
	EXPECT_GT(count("resume: pmu "), resumes);
	EXPECT_EQ(count("no link after the SoC sleep"), 1u);
	EXPECT_TRUE(pcie->link_up());
	EXPECT_EQ(pcie->elbi().value(0x0c) & (1u << 30), 1u << 30);
}

TEST_F(Radiolane, TheSuspendWarnsButGoesOn)
{
	for (const char *knob : {"no_pme_to_ack", "no_l23_ready"}) {
		SCOPED_TRACE(knob);
		if (std::string(knob) != "no_pme_to_ack")
			restart("");
		start();
		machine().run_for(200'000'000);
		ASSERT_EQ(machine().set_knob({NODE, knob, "1"}), "");
		ASSERT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
		ASSERT_EQ(sleep(1000, "mem"), 0);
		if (std::string(knob) == "no_pme_to_ack") {
			EXPECT_TRUE(log_has(dev_line("no PME_TO_Ack")));
		} else {
			EXPECT_EQ(count("no PME_TO_Ack"), 0u);
		}
		// the chip sits in D3hot: the link idles in L1
		EXPECT_TRUE(log_has(dev_line("no L2/L3 Ready, ltssm 14")));
		EXPECT_TRUE(pcie->link_up()); // trained again on the way back
	}
}

} // namespace
