// Exynos 9820 GEN2 PCIe root port (the Wi-Fi chip's link): PHY and PCS set-up,
// PERST#, link training with retries and the controller's link-down
// interrupt, as glue for the DesignWare host core. No MSI: the endpoint runs
// on the legacy interrupt.
#include <linux/delay.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>
#include <linux/mfd/syscon.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/pcie-designware.h>
#include <linux/pinctrl/consumer.h>
#include <linux/platform_device.h>
#include <linux/regmap.h>
#include <linux/regulator/consumer.h>
#include <linux/soc/samsung/exynos-pmu.h>
#include <linux/suspend.h>

// Read at each host init. Below 1, the init only logs and then fails with -ENODEV. At 1 it also
// loads the PHY, drops the regulator and fails. At 2 or more it goes on to reset, DBI set-up and
// training.
static int stage = 2;
module_param(stage, int, 0444);
MODULE_PARM_DESC(stage, "0 = log only, 1 = + PHY config, 2 = full link-up");

static int pad_bit = 15;
module_param(pad_bit, int, 0644);
MODULE_PARM_DESC(pad_bit, "TOP_OUT bit (10..19) of the FSYS1 pads' retention, -1: find it");

#define ELBI_STS0 0x00
#define ELBI_STS1 0x04
#define ELBI_STS2 0x08
// The code clears STS0 bits by writing back the value it read. The link-down bit at the same
// position in EN0 is the enable for that interrupt.
#define ELBI_STS0_LINK_DOWN BIT(30)
#define ELBI_EN0 0x0c
#define ELBI_EN1 0x10
#define ELBI_EN2 0x14
#define ELBI_RESET_CTRL 0x18
#define ELBI_LTSSM_EN 0x2c
#define ELBI_34 0x34
#define ELBI_38 0x38
#define ELBI_L23_CTRL 0x40
#define ELBI_PME_TURN_OFF 0x4c
#define ELBI_STS0_PME_TO_ACK BIT(18)
#define ELBI_LTSSM 0x74
#define ELBI_LTSSM_MASK 0x1f
#define ELBI_DSTATE 0x88
#define ELBI_F4 0xf4
#define ELBI_HISTORY 0x138
// 32 words cover the 128 bytes from 0x138 to 0x1b7.
#define ELBI_HISTORY_WORDS 32
#define ELBI_1B8 0x1b8
#define ELBI_SOFT_RESET 0x1d0
#define ELBI_HISTORY_CTRL 0x274
#define ELBI_PHY_RESET0 0x288
#define ELBI_PHY_RESET1 0x28c
#define ELBI_PHY_RESET2 0x290
#define ELBI_QCH 0x2c8
#define ELBI_L12ERR 0x2f0

#define PHY_PLL 0x0bc
#define PCS_0C 0x0c
#define PCS_D0 0xd0
#define PCS_ELECIDLE 0xec
#define PCS_F8 0xf8
#define PCS_100 0x100
#define PCS_104 0x104

#define PMU_PCIE_PHY 0x71c
#define SYSREG_PCIE_PHY 0x1044
#define SYSREG_PCIE_CFG 0x1050

#define DBI_RO_WR 0x8bc
#define DBI_B40 0xb40
#define DBI_B44 0xb44

// start_link counts 0x0d..0x14 as trained. link_up also accepts 0x15, so a link that the suspend
// path has taken to L2/L3 Ready still reads as up.
#define LTSSM_TRAINED_MIN 0x0d
#define LTSSM_TRAINED_MAX 0x14
#define LTSSM_L2_READY 0x15
// Each try polls for up to 20 ms, and every retry first reruns the reset with its 18–20 ms sleep.
// A link that never trains therefore costs about 10 × 20 + 9 × 19 ≈ 370 ms before -ETIMEDOUT.
#define LINK_TRIES 10
#define LINK_POLL_US 20000
#define PAD_BIT_MIN 10
#define PAD_BIT_MAX 19

// dw_pcie is embedded so that to_exynos9820_pcie can recover this record from the pointers the
// DesignWare core passes back.
struct exynos9820_pcie {
	struct dw_pcie pci;
	void __iomem *elbi_base;
	void __iomem *phy_base;
	void __iomem *pcs_base;
	struct regmap *pmu;
	struct regmap *sysreg;
	struct gpio_desc *perst_gpio;
	struct regulator *vpcie;
	// Set to 1 by a firmware-level suspend and cleared by every resume that sees it. While it is
	// set, host init skips the regulator enable, powers the PHY down before configuring it, and
	// labels its logs "resume".
	u8 resuming;
};

// One byte per 32-bit register. phy_cmn fills PHY offsets 0x000..0x0bc and phy_trsv follows at
// 0x0c0..0x1fc. Together they cover the 0x200-byte PHY window that the dump reads, and PHY_PLL is
// the last phy_cmn word.
static const u8 phy_cmn[48] = {
	0x01, 0xE1, 0x05, 0x00, 0x88, 0x88, 0x88, 0x0C, 0x61, 0x45, 0x65, 0x24, 0x33, 0x18, 0xE3, 0xFC,
	0xD8, 0x05, 0xE6, 0x80, 0x00, 0x00, 0x00, 0x00, 0x60, 0x11, 0x00, 0xA0, 0x05, 0x04, 0x18, 0x88,
	0xC0, 0xFF, 0x9B, 0x52, 0x22, 0x30, 0x4F, 0xDC, 0x40, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x80,
};

static const u8 phy_trsv[80] = {
	0x31, 0x40, 0x37, 0x99, 0x85, 0x00, 0xC0, 0xFF, 0xFF, 0x3F, 0x8C, 0xC8, 0x02, 0x01, 0x88, 0x80,
	0x06, 0x90, 0x6C, 0x66, 0x09, 0x61, 0x42, 0x44, 0xC6, 0x50, 0x0A, 0x33, 0x58, 0xE7, 0x20, 0x22,
	0x80, 0x38, 0x05, 0x85, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x55, 0x15, 0xAC, 0xAA, 0x3E, 0x00,
	0x00, 0x00, 0x20, 0x3F, 0x00, 0x03, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x85, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00,
};

enum dump_base { DUMP_ELBI, DUMP_PCS, DUMP_PHY };

// Each row dumps `bytes` from one mapped window at 32 bytes per log line: 24 lines for elbi, 16
// each for pcs and phy.
static const struct {
	const char *name;
	enum dump_base base;
	u32 bytes;
} exynos9820_pcie_dump_regs[] = {
	{"elbi", DUMP_ELBI, 0x300},
	{"pcs", DUMP_PCS, 0x200},
	{"phy", DUMP_PHY, 0x200},
};

#define to_exynos9820_pcie(x) container_of((x), struct exynos9820_pcie, pci)

static u32 elbi_read(struct exynos9820_pcie *ep, u32 reg)
{
	return readl((u8 __iomem *)ep->elbi_base + reg);
}

static void elbi_write(struct exynos9820_pcie *ep, u32 reg, u32 val)
{
	writel(val, (u8 __iomem *)ep->elbi_base + reg);
}

static u32 pcs_read(struct exynos9820_pcie *ep, u32 reg)
{
	return readl((u8 __iomem *)ep->pcs_base + reg);
}

static void pcs_write(struct exynos9820_pcie *ep, u32 reg, u32 val)
{
	writel(val, (u8 __iomem *)ep->pcs_base + reg);
}

static void phy_write(struct exynos9820_pcie *ep, u32 reg, u32 val)
{
	writel(val, (u8 __iomem *)ep->phy_base + reg);
}

static u32 ltssm_state(struct exynos9820_pcie *ep)
{
	return elbi_read(ep, ELBI_LTSSM) & ELBI_LTSSM_MASK;
}

// Bit 0 of detail adds the PCS electrical-idle and PHY PLL readings. A failed regmap read logs 0.
static void exynos9820_pcie_log_state(struct exynos9820_pcie *ep, const char *label, unsigned int detail)
{
	struct device *dev = ep->pci.dev;
	unsigned int pmu = 0, phy = 0, cfg = 0;

	regmap_read(ep->pmu, PMU_PCIE_PHY, &pmu);
	regmap_read(ep->sysreg, SYSREG_PCIE_PHY, &phy);
	regmap_read(ep->sysreg, SYSREG_PCIE_CFG, &cfg);
	dev_info(dev, "%s: pmu %08x sysreg %08x/%08x elbi ltssm %02x l12err %08x qch %08x\n", label, pmu, phy,
		 cfg, ltssm_state(ep), elbi_read(ep, ELBI_L12ERR), elbi_read(ep, ELBI_QCH));
	if (detail & 1)
		dev_info(dev, "%s: pcs elecidle %08x phy pll %02x\n", label, pcs_read(ep, PCS_ELECIDLE),
			 readl((u8 __iomem *)ep->phy_base + PHY_PLL));
}

/* A reset line high, low and high again, 10 us apart, then settle_us for what it resets. */
static void pulse(struct exynos9820_pcie *ep, u32 reg, unsigned int settle_us)
{
	elbi_write(ep, reg, 1);
	udelay(10);
	elbi_write(ep, reg, 0);
	udelay(10);
	elbi_write(ep, reg, 1);
	udelay(settle_us);
}

// Bits are set by read-modify-write, but phy_config later writes whole values to PCS_100 and
// PCS_104, so these bits do not survive a reconfigure.
static void exynos9820_pcie_phy_power_down(struct exynos9820_pcie *ep)
{
	phy_write(ep, 0x15c, 0xfe);
	phy_write(ep, 0x080, 0xc1);
	pcs_write(ep, PCS_100, pcs_read(ep, PCS_100) | 0x40);
	pcs_write(ep, PCS_104, pcs_read(ep, PCS_104) | 0x80);
}

static void exynos9820_pcie_phy_config(struct exynos9820_pcie *ep)
{
	unsigned int i;

	// Only masked bits change. With mask 0x10fe and value 0x100c, bits 2, 3 and 12 end set and
	// bits 1 and 4–7 end clear; bit 0 and all unmasked bits are kept.
	regmap_update_bits_base(ep->sysreg, SYSREG_PCIE_PHY, 0x2, 0x2, NULL, false, false);
	regmap_update_bits_base(ep->sysreg, SYSREG_PCIE_CFG, 0x10fe, 0x100c, NULL, false, false);

	// PHY reset 0 is pulsed before the tables are loaded. Resets 2 and 1 follow the PCS writes,
	// with reset 1 given a 100 us settle.
	pulse(ep, ELBI_PHY_RESET0, 10);

	// Entry i goes to byte offset 4*i: phy_cmn entry 47 lands at 0x0bc and phy_trsv entry 0 at
	// 0x0c0.
	for (i = 0; i < ARRAY_SIZE(phy_cmn); i++)
		phy_write(ep, 4 * i, phy_cmn[i]);
	for (i = 0; i < ARRAY_SIZE(phy_trsv); i++)
		phy_write(ep, 4 * (ARRAY_SIZE(phy_cmn) + i), phy_trsv[i]);

	pcs_write(ep, PCS_F8, 0x70);
	pcs_write(ep, PCS_100, 0x87);
	pcs_write(ep, PCS_104, 0x50);
	pcs_write(ep, PCS_0C, (pcs_read(ep, PCS_0C) & ~BIT(1)) | BIT(4));

	pulse(ep, ELBI_PHY_RESET2, 10);

	pulse(ep, ELBI_PHY_RESET1, 100);

	// PCS_D0 bits 6 and 7 are set together, then after 20 us only bit 7 is kept, then both are
	// cleared. Other bits pass through each read-modify-write.
	pcs_write(ep, PCS_D0, pcs_read(ep, PCS_D0) | 0xc0);
	udelay(20);
	pcs_write(ep, PCS_D0, (pcs_read(ep, PCS_D0) & ~0xc0) | 0x80);
	pcs_write(ep, PCS_D0, pcs_read(ep, PCS_D0) & ~0xc0);
}

// Runs on every full bring-up and before each training retry. It holds electrical idle (bit 3),
// which start_link releases just before enabling the LTSSM, so training starts only after the PHY
// has been reprogrammed.
static void exynos9820_pcie_reset_and_config(struct exynos9820_pcie *ep)
{
	pcs_write(ep, PCS_ELECIDLE, pcs_read(ep, PCS_ELECIDLE) | BIT(3));

	elbi_write(ep, ELBI_SOFT_RESET, 0);
	udelay(20);
	elbi_write(ep, ELBI_SOFT_RESET, 1);

	// Probe requested this GPIO at logical 1, and stop_link, host deinit and failed tries drive it
	// back to 1. Logical 0 plus an 18–20 ms sleep precede reprogramming the controller and PHY.
	gpiod_set_value_cansleep(ep->perst_gpio, 0);
	usleep_range(18000, 20000);

	elbi_write(ep, ELBI_F4, elbi_read(ep, ELBI_F4) | 0x11);
	elbi_write(ep, ELBI_1B8, 2);
	// QCH keeps its upper 20 bits and has its low 12 cleared.
	elbi_write(ep, ELBI_QCH, elbi_read(ep, ELBI_QCH) & ~0xfffu);

	// Host init has already configured the PHY once, so a full bring-up loads the tables twice.
	exynos9820_pcie_phy_config(ep);

	elbi_write(ep, ELBI_RESET_CTRL, elbi_read(ep, ELBI_RESET_CTRL) & ~BIT(1));
}

static void exynos9820_pcie_dump(struct exynos9820_pcie *ep)
{
	struct device *dev = ep->pci.dev;
	const char *label = ep->resuming ? "resume" : "boot";
	unsigned int row, off, i;

	for (row = 0; row < ARRAY_SIZE(exynos9820_pcie_dump_regs); row++) {
		void __iomem *base = exynos9820_pcie_dump_regs[row].base == DUMP_ELBI ? ep->elbi_base :
				     exynos9820_pcie_dump_regs[row].base == DUMP_PCS	? ep->pcs_base :
											  ep->phy_base;
		for (off = 0; off < exynos9820_pcie_dump_regs[row].bytes; off += 32) {
			// Eight " %08x" fields take 72 characters plus the terminator; scnprintf still bounds
			// each append.
			char line[96];
			int len = 0;

			for (i = 0; i < 8; i++)
				len += scnprintf(line + len, sizeof(line) - len, " %08x",
						 readl((u8 __iomem *)base + off + 4 * i));
			dev_info(dev, "%s %s %03x:%s\n", label, exynos9820_pcie_dump_regs[row].name, off, line);
		}
	}
}

// Called by the DesignWare core at probe and by exynos9820_pcie_attempt on resume. Any nonzero
// return ends that bring-up.
static int exynos9820_pcie_host_init(struct dw_pcie_rp *pp)
{
	struct dw_pcie *pci = to_dw_pcie_from_pp(pp);
	struct exynos9820_pcie *ep = to_exynos9820_pcie(pci);
	int ret;

	exynos9820_pcie_log_state(ep, ep->resuming ? "resume" : "bootloader", 0);
	if (stage < 1)
		return -ENODEV;

	// Suspend leaves vpcie enabled, so enabling it again on resume would unbalance its enable
	// count.
	if (ep->vpcie && !ep->resuming) {
		ret = regulator_enable(ep->vpcie);
		if (ret)
			return ret;
	}

	// Suspend and host deinit clear this PMU bit again.
	regmap_update_bits_base(ep->pmu, PMU_PCIE_PHY, BIT(0), BIT(0), NULL, false, false);

	if (ep->resuming)
		exynos9820_pcie_phy_power_down(ep);

	elbi_write(ep, ELBI_L12ERR, 0);
	// 0x55 leaves the link-down enable (bit 30) off until training succeeds.
	elbi_write(ep, ELBI_EN0, 0x55);
	elbi_write(ep, ELBI_34, 0);
	elbi_write(ep, ELBI_38, 0);
	elbi_write(ep, ELBI_EN1, 0);
	elbi_write(ep, ELBI_EN2, 0);

	exynos9820_pcie_phy_config(ep);
	exynos9820_pcie_log_state(ep, "phy configured", 1);

	if (stage <= 1) {
		if (ep->vpcie)
			regulator_disable(ep->vpcie);
		return -ENODEV;
	}

	exynos9820_pcie_reset_and_config(ep);
	exynos9820_pcie_log_state(ep, "ready for dbi", 1);

	exynos9820_pcie_dump(ep);

	// In the DesignWare core, bit 0 of 0x8bc enables DBI writes to read-only registers. B40 and
	// B44 are written inside that window, which is closed again before returning; the register's
	// other bits are kept.
	dw_pcie_write_dbi(pci, DBI_RO_WR, 4, dw_pcie_read_dbi(pci, DBI_RO_WR, 4) | BIT(0));
	dw_pcie_write_dbi(pci, DBI_B40, 4, 0x1a);
	dw_pcie_write_dbi(pci, DBI_B44, 4, 0xea);
	dw_pcie_write_dbi(pci, DBI_RO_WR, 4, dw_pcie_read_dbi(pci, DBI_RO_WR, 4) & ~BIT(0));
	return 0;
}

// Undoes host init: reset GPIO back to 1, PMU bit cleared, regulator off when present.
static void exynos9820_pcie_host_deinit(struct dw_pcie_rp *pp)
{
	struct exynos9820_pcie *ep = to_exynos9820_pcie(to_dw_pcie_from_pp(pp));

	gpiod_set_value_cansleep(ep->perst_gpio, 1);
	regmap_update_bits_base(ep->pmu, PMU_PCIE_PHY, BIT(0), 0, NULL, false, false);
	if (ep->vpcie)
		regulator_disable(ep->vpcie);
}

// Any msi_init op, even this empty one, stops the DesignWare core from setting up its own MSI
// controller.
static int exynos9820_pcie_msi_init(struct dw_pcie_rp *pp)
{
	(void)pp;
	return 0;
}

static int exynos9820_pcie_link_up(struct dw_pcie *pci)
{
	u32 state = ltssm_state(to_exynos9820_pcie(pci));

	return state >= LTSSM_TRAINED_MIN && state <= LTSSM_L2_READY;
}

static int exynos9820_pcie_start_link(struct dw_pcie *pci)
{
	struct exynos9820_pcie *ep = to_exynos9820_pcie(pci);
	struct device *dev = pci->dev;
	ktime_t deadline;
	u32 state = 0;
	int try_no, i;

	for (try_no = 0; try_no < LINK_TRIES; try_no++) {
		if (try_no)
			exynos9820_pcie_reset_and_config(ep);

		// Electrical idle is released and the history restarted (written 0, then 3) before the
		// LTSSM is enabled.
		pcs_write(ep, PCS_ELECIDLE, pcs_read(ep, PCS_ELECIDLE) & ~BIT(3));
		elbi_write(ep, ELBI_HISTORY_CTRL, 0);
		elbi_write(ep, ELBI_HISTORY_CTRL, 3);
		elbi_write(ep, ELBI_LTSSM_EN, 1);

		deadline = ktime_add_us(ktime_get(), LINK_POLL_US);
		// Polls every 3–10 us. It can also leave on the deadline, so the state is tested again
		// below.
		for (;;) {
			state = ltssm_state(ep);
			if (state >= LTSSM_TRAINED_MIN && state <= LTSSM_TRAINED_MAX)
				break;
			if (ktime_after(ktime_get(), deadline))
				break;
			usleep_range(3, 10);
		}
		if (state >= LTSSM_TRAINED_MIN && state <= LTSSM_TRAINED_MAX) {
			// Pending status is cleared before link-down is enabled, so a leftover bit from
			// training does not fire at once.
			elbi_write(ep, ELBI_STS0, elbi_read(ep, ELBI_STS0));
			elbi_write(ep, ELBI_EN0, elbi_read(ep, ELBI_EN0) | ELBI_STS0_LINK_DOWN);
			dev_info(dev, "link up (ltssm %02x, try %d, dstate %u)\n", state, try_no,
				 elbi_read(ep, ELBI_DSTATE) & 0x7);
			return 0;
		}
		dev_info(dev, "no link, ltssm %02x (try %d)\n", state, try_no);
		// A failed try sets the reset GPIO to 1 and stops the LTSSM. The next try's reset returns
		// the GPIO to 0; after the last try both are left as they are.
		gpiod_set_value_cansleep(ep->perst_gpio, 1);
		elbi_write(ep, ELBI_LTSSM_EN, 0);
	}

	// History words are decoded as LTSSM bits 16–21, D-state bits 8–10 and L1 substate bits 0–2.
	// For example, 0x00110302 logs ltssm 11, dstate 3, l1sub 2. Zero words are skipped.
	for (i = 0; i < ELBI_HISTORY_WORDS; i++) {
		u32 word = elbi_read(ep, ELBI_HISTORY + 4 * i);

		if (word)
			dev_info(dev, "history %2d: ltssm %02x dstate %u l1sub %u\n", i, (word >> 16) & 0x3f,
				 (word >> 8) & 0x7, word & 0x7);
	}
	return -ETIMEDOUT;
}

static void exynos9820_pcie_stop_link(struct dw_pcie *pci)
{
	struct exynos9820_pcie *ep = to_exynos9820_pcie(pci);

	elbi_write(ep, ELBI_LTSSM_EN, 0);
	gpiod_set_value_cansleep(ep->perst_gpio, 1);
}

// On this shared line all three status words are cleared by writing back what was read. It returns
// IRQ_NONE only when all three were zero, and logs only link-down.
static irqreturn_t exynos9820_pcie_irq(int irq, void *arg)
{
	struct exynos9820_pcie *ep = static_cast<struct exynos9820_pcie *>(arg);
	u32 sts0 = elbi_read(ep, ELBI_STS0);
	u32 sts1 = elbi_read(ep, ELBI_STS1);
	u32 sts2 = elbi_read(ep, ELBI_STS2);

	(void)irq;
	elbi_write(ep, ELBI_STS0, sts0);
	elbi_write(ep, ELBI_STS1, sts1);
	elbi_write(ep, ELBI_STS2, sts2);
	if (sts0 & ELBI_STS0_LINK_DOWN)
		dev_warn(ep->pci.dev, "link down\n");
	return (sts0 || sts1 || sts2) ? IRQ_HANDLED : IRQ_NONE;
}

static const struct dw_pcie_ops exynos9820_dw_pcie_ops = {
	.link_up = exynos9820_pcie_link_up,
	.start_link = exynos9820_pcie_start_link,
	.stop_link = exynos9820_pcie_stop_link,
};

static const struct dw_pcie_host_ops exynos9820_pcie_host_ops = {
	.init = exynos9820_pcie_host_init,
	.deinit = exynos9820_pcie_host_deinit,
	.msi_init = exynos9820_pcie_msi_init,
};

/* Polls ELBI against a 20 ms deadline; true when `done` held before it. */
static bool exynos9820_pcie_poll(struct exynos9820_pcie *ep, bool (*done)(struct exynos9820_pcie *ep))
{
	ktime_t deadline = ktime_add_us(ktime_get(), LINK_POLL_US);

	for (;;) {
		if (done(ep))
			return true;
		if (ktime_after(ktime_get(), deadline))
			return done(ep);
		usleep_range(3, 10);
	}
}

static bool exynos9820_pcie_pme_to_acked(struct exynos9820_pcie *ep)
{
	return elbi_read(ep, ELBI_STS0) & ELBI_STS0_PME_TO_ACK;
}

static bool exynos9820_pcie_l23_ready(struct exynos9820_pcie *ep)
{
	return ltssm_state(ep) == LTSSM_L2_READY;
}

static int exynos9820_pcie_suspend_noirq(struct device *dev)
{
	struct exynos9820_pcie *ep = static_cast<struct exynos9820_pcie *>(dev_get_drvdata(dev));

	/* suspend-to-idle keeps the link: the chip only goes to D3 */
	if (!(pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_SUSPEND))
		return 0;

	// The link-down enable is removed first, so taking the link down here is not reported.
	elbi_write(ep, ELBI_EN0, elbi_read(ep, ELBI_EN0) & ~ELBI_STS0_LINK_DOWN);
	// A link that is up gets the PME turn-off handshake. A stale ack is cleared and turn-off
	// raised; the code waits up to 20 ms for the ack, drops turn-off, then waits up to 20 ms for
	// L2/L3 Ready. A timeout is only logged.
	if (exynos9820_pcie_link_up(&ep->pci)) {
		elbi_write(ep, ELBI_L23_CTRL, 1);
		elbi_write(ep, ELBI_F4, (elbi_read(ep, ELBI_F4) & ~BIT(0)) | BIT(4));
		elbi_write(ep, ELBI_STS0, ELBI_STS0_PME_TO_ACK);
		elbi_write(ep, ELBI_PME_TURN_OFF, 1);
		if (!exynos9820_pcie_poll(ep, exynos9820_pcie_pme_to_acked))
			dev_warn(dev, "no PME_TO_Ack\n");
		elbi_write(ep, ELBI_PME_TURN_OFF, 0);
		if (!exynos9820_pcie_poll(ep, exynos9820_pcie_l23_ready))
			dev_warn(dev, "no L2/L3 Ready, ltssm %02x\n", ltssm_state(ep));
	}
	// vpcie stays on. Setting resuming to 1 makes the matching resume act.
	exynos9820_pcie_stop_link(&ep->pci);
	exynos9820_pcie_phy_power_down(ep);
	regmap_update_bits_base(ep->pmu, PMU_PCIE_PHY, BIT(0), 0, NULL, false, false);
	ep->resuming = 1;
	return 0;
}

/* One bring-up as at boot: host init, root complex, training, link wait. */
static int exynos9820_pcie_attempt(struct exynos9820_pcie *ep)
{
	struct dw_pcie *pci = &ep->pci;
	int ret;

	ret = exynos9820_pcie_host_init(&pci->pp);
	if (!ret)
		ret = dw_pcie_setup_rc(&pci->pp);
	if (!ret && pci->ops->start_link)
		ret = pci->ops->start_link(pci);
	if (!ret)
		ret = dw_pcie_wait_for_link(pci);
	return ret;
}

static int exynos9820_pcie_resume_noirq(struct device *dev)
{
	struct exynos9820_pcie *ep = static_cast<struct exynos9820_pcie *>(dev_get_drvdata(dev));
	/* sysfs may write the parameter while we resume: plain single loads */
	int bit = READ_ONCE(pad_bit);
	int ret;

	// Nothing to restore after suspend-to-idle, or when no suspend ran.
	if (ep->resuming != 1)
		return 0;

	// The log line appears only when the release call reports success.
	if (bit >= PAD_BIT_MIN && bit <= PAD_BIT_MAX && exynos9820_sleep_release_pads(1u << bit))
		dev_info(dev, "FSYS1 pads released (TOP_OUT bit %d)\n", bit);

	ret = exynos9820_pcie_attempt(ep);
	if (!ret)
		goto out;

	if (READ_ONCE(pad_bit) >= 0)
		goto failed;

	// For example, with pad_bit -1: bit 10's release fails and that bit is skipped with no
	// attempt; bit 11 gets no link; bit 12 does, so pad_bit becomes 12. A non-negative sysfs write
	// during the search stops it. ret keeps the latest attempt's error.
	for (bit = PAD_BIT_MIN; bit <= PAD_BIT_MAX && READ_ONCE(pad_bit) < 0; bit++) {
		if (!exynos9820_sleep_release_pads(1u << bit))
			continue;
		ret = exynos9820_pcie_attempt(ep);
		dev_info(dev, "TOP_OUT bit %d released: %s\n", bit, ret ? "still no link" : "link up");
		if (!ret) {
			WRITE_ONCE(pad_bit, bit);
			goto out;
		}
	}
failed:
	dev_err(dev, "no link after the SoC sleep: %d\n", ret);
out:
	// Cleared on every path, so a resume that follows no suspend does nothing.
	ep->resuming = 0;
	return ret;
}

// The hibernation phases use the same pair of callbacks.
static const struct dev_pm_ops exynos9820_pcie_pm_ops = {
	.suspend_noirq = exynos9820_pcie_suspend_noirq,
	.resume_noirq = exynos9820_pcie_resume_noirq,
	.freeze_noirq = exynos9820_pcie_suspend_noirq,
	.thaw_noirq = exynos9820_pcie_resume_noirq,
	.poweroff_noirq = exynos9820_pcie_suspend_noirq,
	.restore_noirq = exynos9820_pcie_resume_noirq,
};

static void exynos9820_pcie_wlan_en_pdn(struct device *dev)
{
	struct gpio_device *gdev = gpio_device_find_by_label("gpg0");
	struct gpio_chip *gc;
	int ret;

	if (!gdev) {
		dev_warn(dev, "no gpg0: WLAN_REG_ON drops in a SoC sleep\n");
		return;
	}
	gc = gpio_device_get_chip(gdev);
	ret = pinctrl_gpio_set_config(gc, 5, 0x304);
	if (!ret)
		ret = pinctrl_gpio_set_config(gc, 5, 0x005);
	gpio_device_put(gdev);
	if (ret)
		dev_warn(dev, "WLAN_REG_ON power-down config: %d\n", ret);
}

static int exynos9820_pcie_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct exynos9820_pcie *ep;
	int irq, ret;

	ep = static_cast<struct exynos9820_pcie *>(devm_kzalloc(dev, sizeof(*ep), GFP_KERNEL));
	if (!ep)
		return -ENOMEM;
	ep->pci.dev = dev;
	ep->pci.ops = &exynos9820_dw_pcie_ops;
	ep->pci.pp.ops = &exynos9820_pcie_host_ops;
	// Set before any step can fail, since the PM callbacks and remove read it back.
	platform_set_drvdata(pdev, ep);

	ep->elbi_base = devm_platform_ioremap_resource_byname(pdev, "elbi");
	if (IS_ERR(ep->elbi_base))
		return PTR_ERR(ep->elbi_base);
	// The ELBI mapping is shared with the DesignWare core.
	ep->pci.elbi_base = ep->elbi_base;
	ep->phy_base = devm_platform_ioremap_resource_byname(pdev, "phy");
	if (IS_ERR(ep->phy_base))
		return PTR_ERR(ep->phy_base);
	ep->pcs_base = devm_platform_ioremap_resource_byname(pdev, "pcs");
	if (IS_ERR(ep->pcs_base))
		return PTR_ERR(ep->pcs_base);

	ep->pmu = syscon_regmap_lookup_by_phandle(dev->of_node, "samsung,pmu-syscon");
	if (IS_ERR(ep->pmu))
		return dev_err_probe(dev, PTR_ERR(ep->pmu), "no PMU syscon\n");
	ep->sysreg = syscon_regmap_lookup_by_phandle(dev->of_node, "samsung,sysreg");
	if (IS_ERR(ep->sysreg))
		return dev_err_probe(dev, PTR_ERR(ep->sysreg), "no sysreg\n");
	ep->perst_gpio = devm_gpiod_get(dev, "reset", GPIOD_OUT_HIGH);
	if (IS_ERR(ep->perst_gpio))
		return dev_err_probe(dev, PTR_ERR(ep->perst_gpio), "no PERST# gpio\n");

	// A missing vpcie (-ENODEV) becomes NULL. Any other error, such as probe deferral, fails the
	// probe. The WLAN pin config runs only when the regulator exists.
	ep->vpcie = devm_regulator_get_optional(dev, "vpcie");
	if (IS_ERR(ep->vpcie)) {
		if (PTR_ERR(ep->vpcie) != -ENODEV)
			return PTR_ERR(ep->vpcie);
		ep->vpcie = NULL;
	}
	if (ep->vpcie)
		exynos9820_pcie_wlan_en_pdn(dev);

	irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	// Installed before the core starts training, so the link-down enable that training turns on
	// already has a handler.
	ret = devm_request_threaded_irq(dev, irq, exynos9820_pcie_irq, NULL, IRQF_SHARED, dev_name(dev), ep);
	if (ret)
		return ret;

	// The core calls host_init above, then trains through the ops. Any failure fails the probe.
	return dw_pcie_host_init(&ep->pci.pp);
}

static void exynos9820_pcie_remove(struct platform_device *pdev)
{
	struct exynos9820_pcie *ep = static_cast<struct exynos9820_pcie *>(platform_get_drvdata(pdev));

	dw_pcie_host_deinit(&ep->pci.pp);
}

static const struct of_device_id exynos9820_pcie_of_match[] = {
	{.compatible = "samsung,exynos9820-pcie"},
	{},
};
MODULE_DEVICE_TABLE(of, exynos9820_pcie_of_match);

// suppress_bind_attrs removes the sysfs bind and unbind entries.
static struct platform_driver exynos9820_pcie_driver = {
	.probe = exynos9820_pcie_probe,
	.remove = exynos9820_pcie_remove,
	.driver = {
		.name = "exynos9820-pcie",
		.suppress_bind_attrs = true,
		.of_match_table = exynos9820_pcie_of_match,
		.pm = &exynos9820_pcie_pm_ops,
	},
};
module_platform_driver(exynos9820_pcie_driver);

MODULE_DESCRIPTION("Exynos 9820 GEN2 PCIe host controller (Wi-Fi channel)");
MODULE_LICENSE("GPL");
