// SPDX-License-Identifier: GPL-2.0
/*
 * Exynos 9820 ABOX without its DSP firmware: probe, the CMU_AUD clocks, the
 * SYSPOWER handshake, runtime power with autosuspend, the system-sleep
 * refusal and the debugfs register dump.
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/iopoll.h>
#include <linux/ktime.h>
#include <linux/mfd/syscon.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/pinctrl/consumer.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/regmap.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>

#include "abox.h"

// When the PMU word at RESET_MARK holds this mark, probe treats CMU_AUD as configured by S-Boot
// and saves its Q-channel words.
#define PMU_RESET_MARK 0x080C
#define PMU_RESET_MARK_SBOOT 0x12345674
#define PMU_PAD_RETENTION 0x1920
#define PMU_PAD_RELEASE_AUDIO BIT(11)

// Resume writes ON_UNSELECTED, waits for LOCKED, then writes ON_SELECTED. Suspend goes back
// through ON_UNSELECTED before OFF.
#define CMU_PLL_AUD0_ON_UNSELECTED 0x802D0100
#define CMU_PLL_AUD0_ON_SELECTED 0x802D0110
#define CMU_PLL_AUD0_OFF 0x002D0100
#define CMU_PLL_AUD0_LOCKED BIT(29)

// These parameters are writable at run time. abox_gw_update reads gw_sifs_cnt, gw_asrc_is and
// gw_bridge only when the uplink gateway turns on, so a change applies at the next switch-on.
unsigned int gw_sifs_cnt = 127;
module_param(gw_sifs_cnt, uint, 0644);
unsigned int gw_asrc_is = 16384;
module_param(gw_asrc_is, uint, 0644);
int gw_bridge;
module_param(gw_bridge, int, 0644);
unsigned int gw_tap_lead;
module_param(gw_tap_lead, uint, 0644);
unsigned int gw_tap_mode = 1;
module_param(gw_tap_mode, uint, 0644);
bool gw_tap_trace;
module_param(gw_tap_trace, bool, 0644);
bool gw_ul_trace;
module_param(gw_ul_trace, bool, 0644);
// A nonzero value makes abox_trace print each step.
int trace;
module_param(trace, int, 0644);

/* The 26 Q-channel words, in the order they are saved and restored. */
static const u16 abox_qch_regs[ABOX_NUM_QCH] = {
	0x3000, 0x3004, 0x3008, 0x300C, 0x3020, 0x3024, 0x3028, 0x302C, 0x3030,
	0x3034, 0x3038, 0x3040, 0x3044, 0x3048, 0x304C, 0x3050, 0x3054, 0x3058,
	0x305C, 0x3060, 0x3064, 0x3068, 0x306C, 0x3070, 0x3074, 0x0850,
};

/* Written in this order after each power-up. */
static const struct {
	u16 reg;
	u32 val;
} abox_dividers[] = {
	{0x1804, 6},
	{0x1808, 2},
	{0x1800, 15},
	{0x180C, 5},
};

// It prints nothing while trace is zero. Otherwise it waits up to 200 ms for the printk consoles
// to catch up, and skips that wait in atomic context or with interrupts off, where pr_flush may
// not sleep.
void abox_trace(struct abox_data *abox, const char *fmt, ...)
{
	if (!trace)
		return;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	dev_info(abox->dev, "%pV\n", &vaf);
	va_end(args);
	if (!in_atomic() && !irqs_disabled())
		pr_flush(200, true);
}

static u32 cmu_readl(struct abox_data *abox, u32 off) { return readl(abox_cmu(abox, off)); }
static void cmu_writel(struct abox_data *abox, u32 off, u32 v) { writel(v, abox_cmu(abox, off)); }

// It polls the divider's busy bit (bit 16) once per microsecond for up to 1000 tries, which is
// about 1 ms, before returning -ETIMEDOUT.
int abox_cmu_div_wait(struct abox_data *abox, u32 off)
{
	for (int i = 0; i < 1000; i++) {
		if (!(cmu_readl(abox, off) & CMU_DIV_BUSY))
			return 0;
		udelay(1);
	}
	return -ETIMEDOUT;
}

/* "%*ph" stops at 64 bytes; the 104 bytes of the Q-channel words go in two halves. */
static void abox_log_qch(struct abox_data *abox, const char *what, u32 option, const u32 *qch)
{
	const u8 *b = (const u8 *)qch;
	// The 26 words are 104 bytes, printed as two 52-byte halves.
	dev_info(abox->dev, "%s: option %08x, qch %*ph %*ph\n", what, option, 52, b, 52, b + 52);
}

// Power-up runs in a fixed order: dividers, PLL_AUD0 lock and select, the Q-channel restore, the
// IP index check, the active pins, pad retention release, SYSPOWER, then the routing defaults. Any
// error returns at once and leaves the later steps undone.
static int abox_runtime_resume(struct device *dev)
{
	struct abox_data *abox = (struct abox_data *)dev_get_drvdata(dev);
	u32 val;
	int ret;

	abox_trace(abox, "cmu: PLL_AUD0 0x%08x, dividers", cmu_readl(abox, CMU_PLL_AUD0_CON0));
	// Each divider is written and waited on before the next one, in abox_dividers order.
	for (const auto &d : abox_dividers) {
		cmu_writel(abox, d.reg, d.val);
		ret = abox_cmu_div_wait(abox, d.reg);
		if (ret)
			return ret;
	}

	abox_trace(abox, "cmu: PLL_AUD0 lock");
	cmu_writel(abox, CMU_PLL_AUD0_LOCKTIME, 0x96);
	cmu_writel(abox, CMU_PLL_AUD0_CON3, 0x5EFF);
	cmu_writel(abox, CMU_PLL_AUD0_CON0, CMU_PLL_AUD0_ON_UNSELECTED);
	// It polls every 10 µs for up to 10 ms for the lock bit.
	if (readl_poll_timeout(abox_cmu(abox, CMU_PLL_AUD0_CON0), val, val & CMU_PLL_AUD0_LOCKED, 10, 10000)) {
		dev_err(dev, "PLL_AUD0 did not lock: 0x%08x\n", val);
		return -ETIMEDOUT;
	}
	cmu_writel(abox, CMU_PLL_AUD0_CON0, CMU_PLL_AUD0_ON_SELECTED);
	cmu_writel(abox, 0x100C, 0);
	cmu_writel(abox, 0x1010, 0);

	// The Q-channel words saved from S-Boot's setting are written back after each power-up. On the
	// first restore only, the values the hardware came back with are logged for comparison.
	if (abox->qch_saved) {
		if (!abox->qch_logged) {
			u32 now[ABOX_NUM_QCH];
			for (int i = 0; i < ABOX_NUM_QCH; i++)
				now[i] = cmu_readl(abox, abox_qch_regs[i]);
			abox_log_qch(abox, "CMU_AUD after the power cycle", cmu_readl(abox, CMU_OPTION), now);
			abox->qch_logged = true;
		}
		for (int i = 0; i < ABOX_NUM_QCH; i++)
			cmu_writel(abox, abox_qch_regs[i], abox->qch[i]);
		cmu_writel(abox, CMU_OPTION, abox->qch_option);
	}

	abox_trace(abox, "hw: IP index");
	val = abox_readl(abox, ABOX_IP_INDEX);
	// Reading the ID after the clocks confirms the SFR block answers, and a mismatch fails the
	// resume with -ENODEV.
	if (val != ABOX_IP_INDEX_ABOX) {
		dev_err(dev, "unexpected IP index 0x%08x\n", val);
		return -ENODEV;
	}

	abox_trace(abox, "hw: pins");
	ret = pinctrl_select_state(abox->pinctrl, abox->pins_active);
	if (ret)
		return ret;

	abox_trace(abox, "hw: pad retention release");
	// Pad retention for the audio pads is released only after the active pin state is selected.
	regmap_update_bits(abox->pmu, PMU_PAD_RETENTION, PMU_PAD_RELEASE_AUDIO, PMU_PAD_RELEASE_AUDIO);

	abox_trace(abox, "hw: syspower on");
	abox_writel(abox, ABOX_SYSPOWER_CTRL, 1);
	// It waits up to 10 ms, polling every 10 µs, for bit 0 of the status word.
	if (readl_poll_timeout(abox_sfr(abox, ABOX_SYSPOWER_STATUS), val, val & BIT(0), 10, 10000)) {
		dev_err(dev, "SYSPOWER did not come up\n");
		return -ETIMEDOUT;
	}

	// Twelve words starting at 0x220 get 0x02000000 plus 0x200 per step: n = 0 gives 0x02000000
	// and n = 11 gives 0x02001600.
	for (u32 n = 0; n < 12; n++)
		abox_writel(abox, 0x0220 + 4 * n, 0x02000000 + 0x200 * n);
	abox_writel(abox, 0x0280, 0x02003000);
	abox_rmw(abox, 0x0200, GENMASK(4, 0), 0);
	abox_rmw(abox, 0x0204, GENMASK(15, 12), 0);
	abox_rmw(abox, ABOX_ROUTE_CTRL0, GENMASK(7, 4), 0x20);
	abox_writel(abox, 0x0328, 0x02000400);
	abox_rmw(abox, 0x0300, GENMASK(7, 4), 0);
	abox_rmw(abox, ABOX_ROUTE_CTRL1, GENMASK(3, 0), 0x8);

	abox_trace(abox, "hw: up");
	return 0;
}

// This undoes power-up: it selects idle pins, turns SYSPOWER off, deselects PLL_AUD0 and then
// turns it off. It does not wait for SYSPOWER status and always returns 0. Dividers and Q-channels
// are rewritten by the next resume.
static int abox_runtime_suspend(struct device *dev)
{
	struct abox_data *abox = (struct abox_data *)dev_get_drvdata(dev);

	abox_trace(abox, "suspend: pins idle");
	pinctrl_select_state(abox->pinctrl, abox->pins_idle);
	abox_trace(abox, "suspend: syspower off");
	abox_writel(abox, ABOX_SYSPOWER_CTRL, 0);
	abox_trace(abox, "suspend: PLL_AUD0 off");
	cmu_writel(abox, CMU_PLL_AUD0_CON0, CMU_PLL_AUD0_ON_UNSELECTED);
	cmu_writel(abox, CMU_PLL_AUD0_CON0, CMU_PLL_AUD0_OFF);
	abox_trace(abox, "suspend: done");
	return 0;
}

// System sleep is refused with -EBUSY while the block is runtime-active. When the block is
// suspended, the late callbacks go through pm_runtime_force_suspend and pm_runtime_force_resume,
// which call the runtime handlers.
static int abox_prepare(struct device *dev)
{
	if (pm_runtime_status_suspended(dev))
		return 0;
	dev_info(dev, "active, the system sleep waits\n");
	return -EBUSY;
}

static const struct dev_pm_ops abox_pm_ops = {
	.prepare = abox_prepare,
	LATE_SYSTEM_SLEEP_PM_OPS(pm_runtime_force_suspend, pm_runtime_force_resume),
	RUNTIME_PM_OPS(abox_runtime_suspend, abox_runtime_resume, NULL)
};

static const u16 abox_regs_dump[] = {
	0x0004, 0x0014, 0x0038, 0x0040, 0x0044, 0x0200, 0x0204, 0x0300, 0x0220,
	0x0328, 0x0294, 0x0500, 0x0504, 0x050C, 0x0510, 0x0514, 0x051C,
};

// It takes a runtime reference only if the block is already active, so reading this file never
// powers it up. It dumps the 17 listed registers, the 13 words from 0x00 to 0x30 of each DMA
// engine and four CMU words, then drops the reference.
static int regs_show(struct seq_file *m, void *)
{
	struct abox_data *abox = (struct abox_data *)m->private_data;

	/* Only a powered block is read; the read never powers it up. */
	if (pm_runtime_get_if_active(abox->dev) <= 0) {
		seq_puts(m, "suspended\n");
		return 0;
	}
	for (u16 off : abox_regs_dump)
		seq_printf(m, "%04x: %08x\n", off, abox_readl(abox, off));
	for (const auto &dma : abox->dma)
		for (u32 off = 0; off <= 0x30; off += 4)
			seq_printf(m, "%04x: %08x\n", dma.reg + off, abox_readl(abox, dma.reg + off));
	seq_printf(m, "cmu pll %08x audif %08x uaif0 %08x uaif1 %08x\n", cmu_readl(abox, CMU_PLL_AUD0_CON0),
		   cmu_readl(abox, 0x1800), cmu_readl(abox, CMU_UAIF_DIV(0)), cmu_readl(abox, CMU_UAIF_DIV(1)));
	pm_runtime_put(abox->dev);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(regs);

static void abox_debugfs_remove(void *data)
{
	debugfs_remove_recursive((struct dentry *)data);
}

static void abox_timers_stop(void *data)
{
	abox_timers_cancel((struct abox_data *)data);
}

static void abox_ul_buf_free(void *data)
{
	vfree(data);
}

// Order matters here. The PMU reset mark is read and S-Boot's Q-channel words are saved before the
// first runtime resume rewrites CMU_AUD. Runtime PM is enabled with a 3 s autosuspend before
// abox_fw_probe. The component is registered last, after every devm action it depends on.
static int abox_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct abox_data *abox;
	u32 mark = 0;
	int ret;

	abox = (struct abox_data *)devm_kzalloc(dev, sizeof(*abox), GFP_KERNEL);
	if (!abox)
		return -ENOMEM;
	abox->dev = dev;
	platform_set_drvdata(pdev, abox);

	abox->sfr = devm_platform_ioremap_resource_byname(pdev, "sfr");
	if (IS_ERR(abox->sfr))
		return PTR_ERR(abox->sfr);
	abox->cmu = devm_platform_ioremap_resource_byname(pdev, "cmu");
	if (IS_ERR(abox->cmu))
		return PTR_ERR(abox->cmu);

	abox->pmu = syscon_regmap_lookup_by_phandle(dev->of_node, "samsung,pmu-syscon");
	if (IS_ERR(abox->pmu))
		return dev_err_probe(dev, PTR_ERR(abox->pmu), "no PMU syscon\n");

	// A failed read counts as no mark.
	if (regmap_read(abox->pmu, PMU_RESET_MARK, &mark))
		mark = 0;
	if (mark == PMU_RESET_MARK_SBOOT) {
		for (int i = 0; i < ABOX_NUM_QCH; i++)
			abox->qch[i] = cmu_readl(abox, abox_qch_regs[i]);
		abox->qch_option = cmu_readl(abox, CMU_OPTION);
		abox->qch_saved = true;
		abox_log_qch(abox, "CMU_AUD as S-Boot left it", abox->qch_option, abox->qch);
	} else {
		dev_warn(dev, "reset mark not set yet: CMU_AUD Q-channels not saved\n");
	}

	abox->pinctrl = devm_pinctrl_get(dev);
	if (IS_ERR(abox->pinctrl))
		return dev_err_probe(dev, PTR_ERR(abox->pinctrl), "no pinctrl\n");
	abox->pins_active = pinctrl_lookup_state(abox->pinctrl, "active");
	if (IS_ERR(abox->pins_active))
		return dev_err_probe(dev, PTR_ERR(abox->pins_active), "no active pin state\n");
	abox->pins_idle = pinctrl_lookup_state(abox->pinctrl, "idle");
	if (IS_ERR(abox->pins_idle))
		return dev_err_probe(dev, PTR_ERR(abox->pins_idle), "no idle pin state\n");

	ret = dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32));
	if (ret)
		return ret;

	abox_dma_init(abox);
	abox->irq = -ENXIO;

	// Neither allocation fails the probe. tap_events or ul_buf stay NULL when their allocation
	// fails.
	abox->tap_events = (struct abox_tap_event *)devm_kcalloc(dev, ABOX_TAP_EVENTS, sizeof(*abox->tap_events),
								GFP_KERNEL);
	abox->ul_buf = (u8 *)vzalloc(ABOX_UL_BUF_BYTES);
	// ul_buf is vmalloc memory freed by a devm action. If adding that action fails, the buffer is
	// freed here and left NULL.
	if (abox->ul_buf && devm_add_action(dev, abox_ul_buf_free, abox->ul_buf)) {
		vfree(abox->ul_buf);
		abox->ul_buf = NULL;
	}

	pm_runtime_set_autosuspend_delay(dev, 3000);
	pm_runtime_use_autosuspend(dev);
	ret = devm_pm_runtime_enable(dev);
	if (ret)
		return ret;

	ret = abox_fw_probe(abox);
	if (ret)
		return ret;

	abox->debugfs = debugfs_create_dir("exynos9820-abox", NULL);
	debugfs_create_file("regs", 0400, abox->debugfs, abox, &regs_fops);
	abox_fw_debugfs(abox);
	abox_tap_debugfs(abox);
	// If adding the action fails, the _or_reset variant removes the debugfs tree at once before
	// returning the error.
	ret = devm_add_action_or_reset(dev, abox_debugfs_remove, abox->debugfs);
	if (ret)
		return ret;
	/*
	 * Released right after the component: the timers stop before anything
	 * they read or write (buffers, SRAM mapping, trace memory) goes.
	 */
	ret = devm_add_action_or_reset(dev, abox_timers_stop, abox);
	if (ret)
		return ret;

	return devm_snd_soc_register_component(dev, &abox_component, abox_dais, ARRAY_SIZE(abox_dais));
}

static const struct of_device_id abox_of_match[] = {
	{.compatible = "samsung,exynos9820-abox"},
	{},
};
MODULE_DEVICE_TABLE(of, abox_of_match);

static struct platform_driver abox_driver = {
	.probe = abox_probe,
	.driver = {
		.name = "exynos9820-abox",
		.of_match_table = abox_of_match,
		.pm = &abox_pm_ops,
	},
};
module_platform_driver(abox_driver);

MODULE_DESCRIPTION("Exynos 9820 ABOX audio (firmware-less RDMA/WDMA/UAIF)");
MODULE_LICENSE("GPL");
