// The PCIe controller model with the BCM4375 behind it: training only under
// the conditions the SoC's PHY and the chip need, the endpoint reachable only
// over a trained link, the glue interrupt and INTx.
#include "bcm4375/bcm4375.h"
#include "fake_hw.h"
#include "pcie/exynos_pcie.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesk::hw {
namespace {

constexpr uint64_t MEM = 0x1c000000, MEM_SIZE = 0x800000, CFG = 0x13ff0000;

class PcieLink : public ::testing::Test {
protected:
	PcieLink()
	{
		pcie.set_cfg_phys(CFG);
		pcie.attach_endpoint(&chip);
		pcie.perst_asserted = [this] { return perst; };
		chip.perst_asserted = [this] { return perst; };
		pcie.phy_powered = [this] { return phy_power; };
		chip.wlan_reg_on = [this] { return wlan_reg_on; };
	}
	void elbi(uint32_t off, uint32_t v) { pcie.mmio(Exynos9820Pcie::ELBI)->write(off, v, 4); }
	uint32_t elbi(uint32_t off) { return (uint32_t)pcie.mmio(Exynos9820Pcie::ELBI)->read(off, 4); }
	void pcs(uint32_t off, uint32_t v) { pcie.mmio(Exynos9820Pcie::PCS)->write(off, v, 4); }
	void dbi(uint32_t off, uint32_t v) { pcie.mmio(Exynos9820Pcie::DBI)->write(off, v, 4); }
	uint32_t cfg_read(uint32_t off) { return (uint32_t)pcie.mmio(Exynos9820Pcie::CONFIG)->read(off, 4); }
	void cfg_write(uint32_t off, uint32_t v) { pcie.mmio(Exynos9820Pcie::CONFIG)->write(off, v, 4); }

	void pulse(uint32_t reg, uint64_t last_us = 10)
	{
		elbi(reg, 1);
		clock.run_for(10'000);
		elbi(reg, 0);
		clock.run_for(10'000);
		elbi(reg, 1);
		clock.run_for(last_us * 1000);
	}
	// The SoC's bring-up order; `skip` leaves one step out or spoils it.
	void bring_up(const std::string &skip = "")
	{
		pcs(0xec, 0x8);
		elbi(0x1d0, 0);
		clock.run_for(20'000);
		elbi(0x1d0, skip == "soft reset" ? 0 : 1);
		perst = skip == "PERST#";
		phy_power = skip != "PHY power";
		wlan_reg_on = skip != "WLAN_REG_ON";
		chip.wires_changed();
		pcie.wires_changed();
		clock.run_for(skip == "PERST# too late" ? 17'000'000 : 18'000'000);
		elbi(0xf4, skip == "ELBI 0xf4" ? 0x10 : 0x11);
		if (skip != "ELBI 0x1b8")
			elbi(0x1b8, 2);
		elbi(0x2c8, skip == "ELBI 0x2c8" ? 0x800 : 0);
		if (skip != "reset pulse")
			pulse(0x288);
		const auto &bytes = Exynos9820Pcie::expected_phy_bytes();
		for (uint32_t i = 0; i < 128; i++)
			pcie.mmio(Exynos9820Pcie::PHY)->write(4 * i, skip == "wrong byte" && i == 77 ? 0 : bytes[i], 4);
		pcs(0xf8, 0x70);
		pcs(0x100, 0x87);
		pcs(0x104, 0x50);
		if (skip != "PCS 0x0c")
			pcs(0x0c, 0x10);
		if (skip != "ELBI 0x290")
			pulse(0x290);
		pulse(0x28c, skip == "short ELBI 0x28c" ? 10 : 100);
		if (skip != "pcs sequence") {
			pcs(0xd0, 0xc0);
			clock.run_for(20'000);
			pcs(0xd0, 0x80);
			pcs(0xd0, 0x00);
		}
		if (skip != "ELBI 0x18")
			elbi(0x18, 0);
		pcs(0xec, skip == "electrical idle" ? 0x8 : 0);
		elbi(0x2c, 1);
		clock.run_for(Exynos9820Pcie::TRAIN_NS + 1);
	}
	// Config requests to bus 1 through iATU region 0, as the host core sets it up.
	void open_config()
	{
		dbi(0x18, 0x00ff0100);
		dbi(0x900, 0);
		dbi(0x90c, (uint32_t)CFG);
		dbi(0x910, 0);
		dbi(0x914, (uint32_t)CFG + 0xfff);
		dbi(0x918, 1u << 24);
		dbi(0x904, 4);
		dbi(0x908, 1u << 31);
	}

	test::FakeClock clock;
	test::FakeMemory memory;
	ProtocolChecker checker;
	ModelContext ctx{clock, memory, checker};
	Exynos9820Pcie pcie{"pcie", ctx, MEM, MEM_SIZE};
	Knobs chip_knobs;
	Bcm4375 chip{"bcm4375", ctx, chip_knobs};
	bool perst = true, phy_power = true, wlan_reg_on = true;
};

// Each step of the bring-up left out or spoilt: the register steps are
// reported, the wires and the chip only keep the link down.
TEST_F(PcieLink, TrainsOnlyWhenEveryConditionHolds)
{
	const std::pair<const char *, const char *> cases[] = {
		{"reset pulse", "PHY configured without the ELBI 0x288 reset pulse"},
		{"wrong byte", "PHY configured with PHY 0x134 = 0x00, not 0xe7"},
		{"PCS 0x0c", "PHY configured without PCS 0x0c bit 4 set and bit 1 clear after the PCS values"},
		{"ELBI 0x290", "PHY configured without the ELBI 0x290 pulse after PCS 0x0c"},
		{"short ELBI 0x28c", "PCS 0x0d0 written 10 us after a PHY reset line's release (needs 100 us)"},
		{"pcs sequence", "training started with an unconfigured PHY"},
		{"soft reset", "training started with the controller in reset"},
		{"ELBI 0xf4", "training started with ELBI 0xf4 = 0x00000010"},
		{"ELBI 0x1b8", "training started with ELBI 0x1b8 = 0x00000000"},
		{"ELBI 0x2c8", "training started with ELBI 0x2c8 = 0x00000800"},
		{"ELBI 0x18", "training started with ELBI 0x18 bit 1 not cleared after the PHY configuration"},
		{"electrical idle", "training started with electrical idle held (PCS 0xec bit 3)"},
		{"PERST# too late", "training started with PERST# released only 17200 us before"},
		{"PERST#", ""},
		{"PHY power", ""},
		{"WLAN_REG_ON", ""},
	};
	EXPECT_EQ(elbi(0x74), 0u);
	for (const auto &[skip, report] : cases) {
		SCOPED_TRACE(skip);
		bring_up(skip);
		EXPECT_FALSE(pcie.link_up());
		EXPECT_EQ(elbi(0x74), 0x02u); // stuck polling
		elbi(0x2c, 0);
		perst = true;
		pcie.wires_changed();
		auto v = checker.take();
		if (*report) {
			ASSERT_FALSE(v.empty());
			EXPECT_EQ(v[0].text, report);
		} else {
			EXPECT_TRUE(v.empty()); // the chip reports nothing here: nobody touched it
		}
	}
	bring_up();
	EXPECT_TRUE(pcie.link_up());
	EXPECT_EQ(elbi(0x74), Exynos9820Pcie::LTSSM_L0);
	EXPECT_EQ(pcie.training_tries(), 17u);
	EXPECT_EQ(pcie.phy_configurations(), 16u); // every pass but the one without a reset pulse
	EXPECT_TRUE(checker.empty());
}

// The soft reset returns the link words to their reset values.
TEST_F(PcieLink, TheSoftResetUndoesTheLinkWords)
{
	EXPECT_EQ(elbi(0x18), 0x2u);
	EXPECT_EQ(elbi(0x2c8), 0xfffu);
	bring_up();
	ASSERT_TRUE(pcie.link_up());
	EXPECT_EQ(elbi(0xf4) | elbi(0x1b8) | elbi(0x2c8) | elbi(0x18), 0x13u);
	elbi(0x2c, 0);
	pcs(0xec, 0x8);
	elbi(0x1d0, 0);
	EXPECT_EQ(elbi(0x18), 0x2u);
	EXPECT_EQ(elbi(0xf4), 0u);
	EXPECT_EQ(elbi(0x1b8), 0u);
	EXPECT_EQ(elbi(0x2c8), 0xfffu);
	elbi(0x1d0, 1);
	auto v = checker.take();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].text, "ELBI 0x1d0 written 0 us after the controller's soft reset (needs 20 us)");
	pcs(0xec, 0);
	elbi(0x1d0, 0);
	EXPECT_EQ(checker.take().at(0).text, "controller reset outside electrical idle (PCS 0xec bit 3 clear)");
}

TEST_F(PcieLink, HistoryRecordsEachTryFromItsReset)
{
	elbi(0x274, 0);
	elbi(0x274, 3);
	bring_up("PERST#");
	EXPECT_EQ(elbi(0x138), 0x01u << 16);
	EXPECT_EQ(elbi(0x13c), 0x02u << 16);
	elbi(0x2c, 0);
	elbi(0x274, 0);
	EXPECT_EQ(elbi(0x138), 0u);
}

TEST_F(PcieLink, TheEndpointIsReachedOnlyOverATrainedLink)
{
	open_config();
	EXPECT_EQ(cfg_read(0), 0xffffffffu);
	EXPECT_EQ(pcie.dead_link_accesses(), 1u);
	bring_up();
	EXPECT_EQ(cfg_read(0), 0x447514e4u);
	EXPECT_EQ(cfg_read(8), 0x02800001u);
	EXPECT_EQ(pcie.dead_link_accesses(), 1u);
	// link status of the root port: Gen2 x1
	EXPECT_EQ(pcie.mmio(Exynos9820Pcie::DBI)->read(0x82, 2), 0x12u);
	EXPECT_EQ(pcie.mmio(Exynos9820Pcie::DBI)->read(0x80, 4) >> 16, 0x12u);
	EXPECT_EQ(cfg_read(Bcm4375::EXP_CAP + 0x10) >> 16, 0x12u);

	pcie.drop_link();
	EXPECT_EQ(pcie.mmio(Exynos9820Pcie::DBI)->read(0x80, 4) >> 16, 0u);
	EXPECT_EQ(cfg_read(0), 0xffffffffu);
	cfg_write(4, 0x6);
	EXPECT_EQ(pcie.dead_link_accesses(), 3u);
	EXPECT_TRUE(checker.empty());
}

TEST_F(PcieLink, LinkDownIsAStatusBitThatOnlyItsEnableRaises)
{
	bring_up();
	pcie.drop_link();
	EXPECT_EQ(elbi(0x00), 1u << 30);
	EXPECT_FALSE(pcie.irq(0)->level());
	elbi(0x0c, 1u << 30);
	EXPECT_TRUE(pcie.irq(0)->level());
	elbi(0x00, 1u << 30); // write one to clear
	EXPECT_EQ(elbi(0x00), 0u);
	EXPECT_FALSE(pcie.irq(0)->level());
}

TEST_F(PcieLink, IntxRaisesTheLineWithoutAnyGlueStatus)
{
	chip.intx(true);
	EXPECT_FALSE(pcie.irq(0)->level()); // no link, no message
	bring_up();
	EXPECT_TRUE(pcie.irq(0)->level());
	EXPECT_EQ(elbi(0x00) | elbi(0x04) | elbi(0x08), 0u);
	chip.intx(false);
	EXPECT_FALSE(pcie.irq(0)->level());
}

// PME_Turn_Off from a D3hot endpoint: PME_TO_Ack, and L2/L3 ready only when
// ELBI 0x40 allows it.
TEST_F(PcieLink, PmeTurnOffReachesL2ReadyAndTheDStateShows)
{
	struct Case {
		const char *name, *knob;
		uint32_t l23_ctrl;
		bool acked;
		uint32_t ltssm;
	} cases[] = {
		{"acked, L2/L3 ready", "", 1, true, Exynos9820Pcie::LTSSM_L2_READY},
		{"not allowed into L2/L3", "", 0, true, 0x14},
		{"no PME_TO_Ack", "no_pme_to_ack", 1, false, 0x14},
		{"no L2/L3 ready", "no_l23_ready", 1, true, 0x14},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pcie.soc_power(false); // a fresh controller and a chip out of PERST#
		perst = true;
		chip.wires_changed();
		if (*c.knob) {
			ASSERT_EQ(pcie.knobs().set(c.knob, "1"), "");
		}
		bring_up();
		open_config();
		EXPECT_EQ(elbi(0x74), Exynos9820Pcie::LTSSM_L0);
		cfg_write(Bcm4375::PM_CAP + 4, 3); // D3hot: the link idles in L1
		EXPECT_EQ(elbi(0x88), 3u);
		EXPECT_EQ(elbi(0x74), 0x14u);
		elbi(0x40, c.l23_ctrl);
		elbi(0x4c, 1);
		EXPECT_EQ(elbi(0x74), c.ltssm);
		EXPECT_EQ(elbi(0x00), c.acked ? 1u << 18 : 0u);
		elbi(0x00, 1u << 18); // write one to clear
		EXPECT_EQ(elbi(0x00), 0u);
		if (*c.knob) {
			ASSERT_EQ(pcie.knobs().set(c.knob, "0"), "");
		}
	}
	EXPECT_EQ(pcie.pme_turn_offs(), 4u);
}

// What takes a trained link down, and what a SoC sleep leaves of the controller.
TEST_F(PcieLink, TheWayDownAndTheSocSleep)
{
	const char *ways[] = {"PERST#", "PHY power-down", "SoC sleep"};
	for (const char *way : ways) {
		SCOPED_TRACE(way);
		pcie.soc_power(false);
		perst = true;
		chip.wires_changed();
		bring_up();
		open_config();
		ASSERT_TRUE(pcie.link_up());
		cfg_write(Bcm4375::PM_CAP + 4, 3);
		cfg_write(Bcm4375::PM_CAP + 4, 0); // and back from L1
		EXPECT_EQ(elbi(0x74), Exynos9820Pcie::LTSSM_L0);
		std::string w = way;
		if (w == "PERST#") {
			perst = true;
			pcie.wires_changed();
			EXPECT_FALSE(pcie.pll_stopped());
		} else if (w == "PHY power-down") {
			pcie.mmio(Exynos9820Pcie::PHY)->write(0x15c, 0xfe, 4);
			pcie.mmio(Exynos9820Pcie::PHY)->write(0x080, 0xc1, 4);
			pcs(0x100, 0x87 | 0x40);
			EXPECT_TRUE(pcie.link_up()); // three of the four writes
			pcs(0x104, 0x50 | 0x80);
			EXPECT_TRUE(pcie.pll_stopped());
		} else {
			pcie.soc_power(false);
			pcie.soc_power(true);
			// the registers are back at reset, the iATU empty
			EXPECT_EQ(elbi(0x2c), 0u);
			EXPECT_EQ(elbi(0x1d0), 0u);
			EXPECT_EQ(cfg_read(0), 0xffffffffu);
			open_config();
		}
		EXPECT_FALSE(pcie.link_up());
		EXPECT_EQ(cfg_read(0), 0xffffffffu);
		// a plain restart of training is not enough: the PHY needs its configuration
		elbi(0x2c, 0);
		perst = false;
		elbi(0x1d0, 1);
		elbi(0x2c, 1);
		clock.run_for(Exynos9820Pcie::TRAIN_NS + 1);
		EXPECT_EQ(pcie.link_up(), w == "PERST#");
		EXPECT_EQ(checker.take().size(), w == "PERST#" ? 0u : 1u); // training with an unconfigured PHY
		bring_up();
		EXPECT_TRUE(pcie.link_up());
		EXPECT_FALSE(pcie.pll_stopped());
	}
}

// While the FSYS1 pads are held no link trains.
TEST_F(PcieLink, HeldPadsKeepTheLinkDown)
{
	bool held = true;
	pcie.pads_held = [&] { return held; };
	bring_up();
	EXPECT_FALSE(pcie.link_up());
	held = false;
	bring_up();
	EXPECT_TRUE(pcie.link_up());
}

TEST_F(PcieLink, KnobsShapeTraining)
{
	ASSERT_EQ(pcie.knobs().set("link_trains_on_try", "2"), "");
	bring_up();
	EXPECT_FALSE(pcie.link_up());
	elbi(0x2c, 0);
	bring_up();
	EXPECT_FALSE(pcie.link_up());
	elbi(0x2c, 0);
	bring_up();
	EXPECT_TRUE(pcie.link_up());

	ASSERT_EQ(pcie.knobs().set("link_drops", "5"), "");
	elbi(0x2c, 0);
	bring_up();
	ASSERT_TRUE(pcie.link_up());
	clock.run_for(5'000'000);
	EXPECT_FALSE(pcie.link_up());
	EXPECT_EQ(elbi(0x00), 1u << 30);
}

TEST_F(PcieLink, TheChipReportsAccessesItCannotAnswer)
{
	bring_up();
	open_config();
	wlan_reg_on = false;
	EXPECT_EQ(cfg_read(0), 0xffffffffu);
	wlan_reg_on = true;
	perst = true;
	cfg_write(4, 0x6);
	auto v = checker.take();
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].text, "config read while WLAN_REG_ON is low");
	EXPECT_EQ(v[1].text, "config write while PERST# is asserted");
	EXPECT_EQ(chip.unpowered_accesses(), 2u);
}

TEST_F(PcieLink, PerstResetsTheChipsPcieCore)
{
	bring_up();
	open_config();
	cfg_write(0x10, 0xffffffff);
	EXPECT_EQ(cfg_read(0x10), 0xffff8004u); // 32 KiB, 64-bit
	cfg_write(0x18, 0xffffffff);
	EXPECT_EQ(cfg_read(0x18), 0xffc00004u); // 4 MiB
	cfg_write(0x10, 0x00100000);
	perst = true;
	elbi(0x2c, 0);
	perst = false;
	bring_up();
	EXPECT_EQ(cfg_read(0x10), 0x4u);
}

TEST_F(PcieLink, PmeFromD3hotIsAKnob)
{
	bring_up();
	open_config();
	EXPECT_EQ(cfg_read(Bcm4375::PM_CAP) >> 16 & 0xf803, 0x4003u);
	ASSERT_EQ(chip_knobs.set("pme_d3hot", "0"), "");
	EXPECT_EQ(cfg_read(Bcm4375::PM_CAP) >> 16 & 0xf803, 0x0003u);
}

} // namespace
} // namespace vesk::hw
