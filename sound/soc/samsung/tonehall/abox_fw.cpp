// SPDX-License-Identifier: GPL-2.0
/*
 * Firmware mode: the ABOX's own IOMMU domain and fixed maps, the DSP's
 * memory and registers, the firmware download, boot and stop. Without an
 * IOMMU for the ABOX there is no firmware mode: the engines belong to the
 * AP, buffers use bus addresses, the call path stays down.
 */
#include <linux/delay.h>
#include <linux/firmware.h>
#include <linux/interrupt.h>
#include <linux/iommu.h>
#include <linux/jiffies.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/regmap.h>
#include <linux/sched/clock.h>
#include <linux/sizes.h>
#include <linux/unaligned.h>
#include <sound/soc.h>

#include "abox.h"

// Bytes of the reserved region mapped for both the CPU and the DSP; the two DRAM fixed maps, of 28
// MiB and 8 MiB, cover all 36.
#define ABOX_FW_DRAM_MAP (36 * SZ_1M)
// The first 28 MiB, seen by the DSP at 0x80000000, hold the images and are zeroed before each
// download; the 8 MiB above them are neither zeroed nor loaded.
#define ABOX_FW_DRAM_LOAD (28 * SZ_1M)
#define ABOX_COMPAT_WORD 0x30040
#define SYSREG_MISC_CON 0x0504
#define TIMER_CFG 0x0604
#define TIMER_COUNT 0x0630
#define PMU_DSP_CONFIGURATION 0x2D80
#define PMU_DSP_OPTION 0x2E00
#define PMU_DSP_CORE0_STATUS 0x2DA4
// Standby needs both bits set.
#define PMU_DSP_CORE0_STANDBY (BIT(0) | BIT(4))

enum abox_fw_region { ABOX_FW_SRAM, ABOX_FW_DRAM };

// Images in load order, each placed by its offset within its region; a missing required image
// stops the download, and a missing optional one is skipped.
static const struct {
	const char *name;
	u32 offset;
	enum abox_fw_region region;
	bool required;
} abox_fw_files[16] = {
	{"calliope_sram.bin", 0x0, ABOX_FW_SRAM, true},
	{"calliope_sram_2.bin", 0x32000, ABOX_FW_SRAM, true},
	{"calliope_dram.bin", 0x0, ABOX_FW_DRAM, true},
	{"calliope_dram_2.bin", 0x280000, ABOX_FW_DRAM, true},
	{"calliope2.dt", 0x11FE000, ABOX_FW_DRAM, false},
	{"txse1.bin", 0x1200000, ABOX_FW_DRAM, false},
	{"rxse.bin", 0x1300000, ABOX_FW_DRAM, false},
	{"txse2.bin", 0x13B0000, ABOX_FW_DRAM, false},
	{"txse3.bin", 0x1800000, ABOX_FW_DRAM, false},
	{"SoundBoosterParam.bin", 0x4FC000, ABOX_FW_DRAM, false},
	{"APDV_AUDIO_SLSI.bin", 0x4D0000, ABOX_FW_DRAM, false},
	{"APTV_AUDIO_SLSI.bin", 0x7B6000, ABOX_FW_DRAM, false},
	{"APSV_AUDIO_SLSI.bin", 0x7BC000, ABOX_FW_DRAM, false},
	{"APBargeIn_AUDIO_SLSI.bin", 0x7DC000, ABOX_FW_DRAM, false},
	{"APBiBF_AUDIO_SLSI.bin", 0x7DF000, ABOX_FW_DRAM, false},
	{"AP_AUDIO_SLSI.bin", 0x7E0000, ABOX_FW_DRAM, false},
};

/* Device addresses of the DSP's view: DRAM at 0x80000000 and 0xE0000000, and memory outside the ABOX. */
struct abox_fixed_map {
	u32 iova;
	bool in_dram; /* target is an offset in the firmware region, else a physical address */
	u64 target;
	u32 size;
};

// The two DRAM entries split the 36 MiB region at 28 MiB; the last entry maps one 4 KiB page at an
// IOVA equal to its physical address.
static const struct abox_fixed_map abox_fixed_maps[] = {
	{0x80000000, true, 0, 28 * SZ_1M},
	{0xE0000000, true, 28 * SZ_1M, 8 * SZ_1M},
	{0xA0000000, false, 0xF7800000, 8 * SZ_1M},
	{0xA1000000, false, 0xFB700000, 2 * SZ_1M},
	{0x10000000, false, 0x10000000, SZ_4K},
};

static void __iomem *abox_reg(void __iomem *base, u32 off)
{
	return (u8 __iomem *)base + off;
}

// Only shared engines qualify, only while the firmware runs, and not while ap_owns is set, so
// dma[2] is never firmware-owned.
bool abox_dma_fw_owned(struct abox_data *abox, struct abox_dma *dma)
{
	return dma->shared && abox->fw_running && !abox->ap_owns;
}

static int abox_iommu_fault(struct iommu_domain *domain, struct device *dev, unsigned long iova, int flags,
			    void *token)
{
	struct abox_data *abox = (struct abox_data *)token;

	dev_err_ratelimited(abox->dev, "SysMMU fault at IOVA 0x%08lx (%s)\n", iova,
			    flags & IOMMU_FAULT_WRITE ? "write" : "read");
	// A nonzero return tells the IOMMU core that the fault was not handled here.
	return -ENOSYS;
}

// Runs at unbind after the devm actions registered later, since devm actions run in reverse order
// of registration.
static void abox_domain_release(void *data)
{
	struct abox_data *abox = (struct abox_data *)data;

	/* The streams' and the call buffer's maps are gone by now; only the fixed ones remain. */
	if (abox->dram)
		for (const auto &m : abox_fixed_maps)
			iommu_unmap(abox->domain, m.iova, m.size);
	iommu_detach_device(abox->domain, abox->dev);
	iommu_domain_free(abox->domain);
	abox->domain = NULL;
}

static void abox_fw_unbind(void *data)
{
	struct abox_data *abox = (struct abox_data *)data;

	// Taken the same way as the debugfs commands, so no command runs while the DSP is being
	// stopped.
	mutex_lock(&abox->fw_lock);
	abox_fw_call_stop(abox);
	abox_fw_stop(abox);
	mutex_unlock(&abox->fw_lock);
}

int abox_fw_probe(struct abox_data *abox)
{
	struct device *dev = abox->dev;
	struct platform_device *pdev = to_platform_device(dev);
	struct iommu_domain *domain;
	struct device_node *np;
	struct resource r;
	int ret;

	// These are initialized before the IOMMU check, so the lock and the completion exist even
	// without firmware mode.
	mutex_init(&abox->fw_lock);
	init_completion(&abox->boot_done);
	// Without an IOMMU, probe succeeds with no domain, and abox_fw_boot later refuses with
	// -ENODEV.
	if (!device_iommu_mapped(dev))
		return 0;

	domain = iommu_paging_domain_alloc(dev);
	if (IS_ERR(domain))
		return dev_err_probe(dev, PTR_ERR(domain), "no IOMMU domain\n");
	ret = iommu_attach_device(domain, dev);
	if (ret) {
		iommu_domain_free(domain);
		return dev_err_probe(dev, ret, "IOMMU attach failed\n");
	}
	abox->domain = domain;
	ret = devm_add_action_or_reset(dev, abox_domain_release, abox);
	if (ret)
		return ret;
	iommu_set_fault_handler(domain, abox_iommu_fault, abox);

	// Each engine's IOVA is derived from its register address.
	for (int i = 0; i < ABOX_NUM_DMA; i++)
		abox->dma[i].iova = abox_dma_iova(abox->dma[i].reg);

	np = of_parse_phandle(dev->of_node, "memory-region", 0);
	// With no reserved memory there is a domain but no DRAM, and boot refuses that case too.
	if (!np)
		return 0;
	ret = of_address_to_resource(np, 0, &r);
	of_node_put(np);
	if (ret || resource_size(&r) < ABOX_FW_DRAM_MAP)
		return dev_err_probe(dev, -EINVAL, "bad firmware memory-region\n");

	// A write-combined CPU mapping of the first 36 MiB; the images are copied in through it.
	void *dram = devm_memremap(dev, r.start, ABOX_FW_DRAM_MAP, MEMREMAP_WC);
	if (IS_ERR_OR_NULL(dram))
		return dev_err_probe(dev, dram ? PTR_ERR(dram) : -ENOMEM, "bad firmware memory-region\n");
	abox->dram_phys = r.start;

	for (size_t i = 0; i < ARRAY_SIZE(abox_fixed_maps); i++) {
		const struct abox_fixed_map *m = &abox_fixed_maps[i];
		phys_addr_t pa = m->in_dram ? abox->dram_phys + m->target : m->target;
		ret = iommu_map(domain, m->iova, pa, m->size, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL);
		if (ret) {
			// A failed map undoes the earlier ones here, because abox->dram, which tells the
			// release to unmap, is not set yet.
			while (i--)
				iommu_unmap(domain, abox_fixed_maps[i].iova, abox_fixed_maps[i].size);
			return dev_err_probe(dev, ret, "IOMMU map failed\n");
		}
	}
	/* From here the release unmaps the fixed maps with the domain. */
	abox->dram = dram;

	struct resource *sram = platform_get_resource_byname(pdev, IORESOURCE_MEM, "sram");
	abox->sram = devm_platform_ioremap_resource_byname(pdev, "sram");
	abox->timer = devm_platform_ioremap_resource_byname(pdev, "timer");
	abox->sysreg = devm_platform_ioremap_resource_byname(pdev, "sysreg");
	abox->gicd = devm_platform_ioremap_resource_byname(pdev, "gicd");
	abox->gicc = devm_platform_ioremap_resource_byname(pdev, "gicc");
	// On any failure gicd is cleared, which keeps the debugfs file from being created and makes
	// boot refuse.
	if (!sram || IS_ERR(abox->sram) || IS_ERR(abox->timer) || IS_ERR(abox->sysreg) || IS_ERR(abox->gicd) ||
	    IS_ERR(abox->gicc)) {
		abox->gicd = NULL;
		return dev_err_probe(dev, -EINVAL, "firmware registers missing\n");
	}
	abox->sram_size = resource_size(sram);

	int irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	// The interrupt stays disabled until boot enables it.
	ret = devm_request_irq(dev, irq, abox_gic_irq, IRQF_NO_AUTOEN, "abox-gic", abox);
	if (ret)
		return ret;
	abox->irq = irq;
	/* The call buffer goes after the DSP stopped using it. */
	ret = devm_add_action_or_reset(dev, abox_call_buf_release, abox);
	if (ret)
		return ret;
	/* A running DSP is stopped before its interrupt goes. */
	ret = devm_add_action_or_reset(dev, abox_fw_unbind, abox);
	if (ret)
		return ret;

	dev_info(dev, "SysMMU_AUD domain, firmware DRAM at %pa\n", &abox->dram_phys);
	return 0;
}

// Sets or clears bit 0 in both PMU registers; boot and stop use it to start and halt the cores.
void abox_fw_cores(struct abox_data *abox, bool on)
{
	regmap_update_bits(abox->pmu, PMU_DSP_CONFIGURATION, BIT(0), on ? BIT(0) : 0);
	regmap_update_bits(abox->pmu, PMU_DSP_OPTION, BIT(0), on ? BIT(0) : 0);
}

int abox_fw_download(struct abox_data *abox)
{
	struct device *dev = abox->dev;

	// SRAM and the 28 MiB load area are zeroed before any image goes in.
	memset_io(abox->sram, 0, abox->sram_size);
	memset(abox->dram, 0, ABOX_FW_DRAM_LOAD);
	for (const auto &f : abox_fw_files) {
		const struct firmware *fw;
		bool sram = f.region == ABOX_FW_SRAM;
		int ret = request_firmware_direct(&fw, f.name, dev);
		if (ret) {
			if (f.required) {
				dev_err(dev, "%s missing: %d\n", f.name, ret);
				return ret;
			}
			dev_info(dev, "%s not found, skipped\n", f.name);
			continue;
		}
		u64 limit = sram ? abox->sram_size : ABOX_FW_DRAM_LOAD;
		// Checked in 64 bits so a large size cannot wrap past the limit; a failure returns -EFBIG
		// with the earlier images already written.
		if ((u64)f.offset + fw->size > limit) {
			release_firmware(fw);
			return -EFBIG;
		}
		if (sram) {
			// SRAM takes 32-bit writes only: a 10-byte image goes out as two words, plus a third
			// word holding its last two bytes and two zero bytes.
			size_t words = fw->size / 4, rest = fw->size % 4;
			for (size_t i = 0; i < words; i++)
				writel(get_unaligned_le32(fw->data + 4 * i), abox_reg(abox->sram, f.offset + 4 * i));
			if (rest) {
				u8 last[4] = {};
				memcpy(last, fw->data + 4 * words, rest);
				writel(get_unaligned_le32(last), abox_reg(abox->sram, f.offset + 4 * words));
			}
		} else {
			memcpy((u8 *)abox->dram + f.offset, fw->data, fw->size);
		}
		dev_dbg(dev, "%s: %zu bytes at %s +0x%x\n", f.name, fw->size, sram ? "SRAM" : "DRAM", f.offset);
		release_firmware(fw);
	}
	// IPC state is reset only after every image is in place.
	abox_ipc_reset(abox);
	return 0;
}

/* The 64-bit count is read in halves, low-high-low: a carry between the lows needs the high half again. */
static u64 abox_timer_count(struct abox_data *abox)
{
	u32 lo = readl(abox_reg(abox->timer, TIMER_COUNT));
	u32 hi = readl(abox_reg(abox->timer, TIMER_COUNT + 4));
	u32 lo2 = readl(abox_reg(abox->timer, TIMER_COUNT));

	// A carry between the two low reads shows as lo2 < lo, so the high half is read again to pair
	// with lo2.
	if (lo2 < lo)
		hi = readl(abox_reg(abox->timer, TIMER_COUNT + 4));
	return (u64)hi << 32 | lo2;
}

static void abox_fw_time_sync(struct abox_data *abox)
{
	struct abox_ipc_msg msg = {};
	u64 ap = local_clock();
	// Scaled by 500/13 in 64 bits, multiplying first: 26 ticks give 1000.
	u64 abox_ns = abox_timer_count(abox) * 500 / 13;

	msg.w[0] = 1;
	msg.w[2] = 2;
	// Each 64-bit time goes out as its low word, then its high word.
	msg.w[6] = (u32)ap;
	msg.w[7] = (u32)(ap >> 32);
	msg.w[8] = (u32)abox_ns;
	msg.w[9] = (u32)(abox_ns >> 32);
	abox_fw_send(abox, &msg, 0, 0);
}

int abox_fw_boot(struct abox_data *abox)
{
	struct device *dev = abox->dev;
	u32 pc[4];
	int ret;

	// Needs the domain, the DRAM map, the firmware registers and the interrupt that probe set up.
	if (!abox->domain || !abox->dram || !abox->gicd || abox->irq < 0)
		return -ENODEV;
	if (abox->fw_running)
		return -EALREADY;
	// The shared engines must be free of AP streams.
	if (READ_ONCE(abox->dma[0].substream) || READ_ONCE(abox->dma[1].substream))
		return -EBUSY;
	// This PM reference is held for the whole run, and abox_fw_stop or a failed boot drops it.
	ret = pm_runtime_resume_and_get(dev);
	if (ret)
		return ret;

	dev_info(dev, "CPU mux 0x%08x user 0x%08x pll-div 0x%08x, timer 0x%08x, IP 0x%08x\n",
		 readl(abox_cmu(abox, 0x1000)), readl(abox_cmu(abox, 0x0100)), readl(abox_cmu(abox, 0x1828)),
		 readl(abox_reg(abox->timer, TIMER_CFG)), abox_readl(abox, ABOX_IP_INDEX));
	// The old MISC_CON value is kept only for the log.
	u32 misc = readl(abox_reg(abox->sysreg, SYSREG_MISC_CON));
	writel(1, abox_reg(abox->sysreg, SYSREG_MISC_CON));
	abox_gic_init(abox);

	ret = abox_fw_download(abox);
	if (ret) {
		pm_runtime_put(dev);
		return ret;
	}
	dev_info(dev, "firmware loaded, MISC_CON was 0x%x, compat word 0x%08x\n", misc,
		 readl(abox_reg(abox->sram, ABOX_COMPAT_WORD)));

	// State is reset and fw_running is set before the interrupt is enabled and the cores start, so
	// the DSP's first messages meet fresh counters.
	reinit_completion(&abox->boot_done);
	abox->rx_count = 0;
	abox->ack_mask = 0;
	WRITE_ONCE(abox->fw_running, true);
	enable_irq(abox->irq);
	abox_fw_cores(abox, true);

	// Four PC samples taken 20 us apart show in the log whether core 0 is executing.
	for (int i = 0; i < 4; i++) {
		udelay(20);
		pc[i] = abox_readl(abox, ABOX_DSP_PC);
	}
	dev_info(dev, "core0 PC %08x %08x %08x %08x\n", pc[0], pc[1], pc[2], pc[3]);

	// Without BOOT_DONE within 500 ms, the cores, the interrupt, the flag and the PM reference are
	// undone in reverse order.
	if (!wait_for_completion_timeout(&abox->boot_done, msecs_to_jiffies(500))) {
		dev_err(dev, "no BOOT_DONE (PC 0x%08x, %u msgs, panic word 0x%08x)\n", abox_readl(abox, ABOX_DSP_PC),
			abox->rx_count, readl(abox_reg(abox->sram, (u32)abox->sram_size - 4)));
		abox_fw_cores(abox, false);
		disable_irq(abox->irq);
		WRITE_ONCE(abox->fw_running, false);
		pm_runtime_put(dev);
		return -ETIMEDOUT;
	}

	u32 v = abox->fw_version;
	// The version word prints as four characters, most significant byte first.
	dev_info(dev, "Calliope is ready to sing (version:%c%c%c%c)\n", (char)(v >> 24), (char)(v >> 16),
		 (char)(v >> 8), (char)v);
	abox_fw_time_sync(abox);
	return 0;
}

void abox_fw_stop(struct abox_data *abox)
{
	struct abox_ipc_msg msg = {};
	u32 status = 0;

	// Does nothing when the firmware is not running, so callers may call it without checking.
	if (!abox->fw_running)
		return;
	msg.w[0] = 1;
	msg.w[2] = 1;
	abox_fw_send(abox, &msg, 0, 0);

	// Polls every 100 us for up to 100 ms; a timeout is only logged, and the cores are cut anyway.
	int ret = regmap_read_poll_timeout(abox->pmu, PMU_DSP_CORE0_STATUS, status,
					   (status & PMU_DSP_CORE0_STANDBY) == PMU_DSP_CORE0_STANDBY, 100, 100000);
	if (ret)
		dev_warn(abox->dev, "core0 did not reach standby (0x%x)\n", status);
	abox_fw_cores(abox, false);
	disable_irq(abox->irq);
	WRITE_ONCE(abox->fw_running, false);
	// Drops the reference that boot took.
	pm_runtime_put(abox->dev);
}
