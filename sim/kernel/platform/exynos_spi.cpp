// The kernel image's driver of the SoC's SPI controllers, in PIO mode: each
// transfer is pushed through the FIFOs word by word while the driver sleeps
// for the words in flight. The block is runtime-suspended 2 s after its last
// message (the SPI core resumes it before each one) and force-suspended
// across system sleep.
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/spi/spi.h>

#include "core/boot_hooks.h"

namespace vesk::platform {

namespace {

// Offsets from sdd->regs; every access below adds one of them to the mapped base.
constexpr u32 CH_CFG = 0x00, CLK_CFG = 0x04, MODE_CFG = 0x08, CS_REG = 0x0c, INT_EN = 0x10, STATUS = 0x14,
	      TX_DATA = 0x18, RX_DATA = 0x1c, PWR_CTRL = 0xc4;
// transfer_one sets TX_ON and RX_ON only while a transfer runs, and clears them on both of its
// exits. hw_init writes CH_SW_RST and then 0 to reset the channel.
constexpr u32 CH_TX_ON = 1u << 0, CH_RX_ON = 1u << 1, CH_CPHA = 1u << 2, CH_CPOL = 1u << 3, CH_SW_RST = 1u << 5;
constexpr u32 CLK_PRESCALER = 0xffff, CLK_ENCLK = 1u << 16;
// The RX FIFO level is a 9-bit field starting at bit 15 of STATUS.
constexpr u32 STATUS_RX_LVL_SHIFT = 15, STATUS_LVL_MASK = 0x1ff;
constexpr u32 CS_NSSOUT = 1u << 0;
constexpr u32 PWR_ON = 1u << 0;
// transfer_one never has more than FIFO_DEPTH words written but not yet read back, so the receive
// side cannot overflow.
constexpr unsigned FIFO_DEPTH = 64;
constexpr int AUTOSUSPEND_MS = 2000;
// Slack on top of the wire time before a transfer counts as stuck.
constexpr unsigned long STALL_SLACK_MS = 100;

// Lives in the controller's devdata, which devm_spi_alloc_host allocates. Every callback reaches
// it through spi_controller_get_devdata.
struct exynos_spi {
	struct device *dev;
	struct spi_controller *ctlr;
	void __iomem *regs;
	struct clk *pclk; /* "spi": the bus interface */
	struct clk *sclk; /* "spi_busclk0": the serial clock's source */
	u32 mode;
};

// Powers the block, resets the channel, leaves interrupts off and sets NSSOUT. Probe and runtime
// resume call it only after enabling both clocks.
void hw_init(struct exynos_spi *sdd)
{
	writel(PWR_ON, (char *)sdd->regs + PWR_CTRL);
	writel(CH_SW_RST, (char *)sdd->regs + CH_CFG);
	writel(0, (char *)sdd->regs + CH_CFG);
	writel(0, (char *)sdd->regs + INT_EN);
	writel(CS_NSSOUT, (char *)sdd->regs + CS_REG);
}

// The SPI core passes the level to drive. There is one CS register, so the same bit serves every
// chip select.
void exynos_spi_set_cs(struct spi_device *spi, bool level)
{
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(spi->controller));
	writel(level ? CS_NSSOUT : 0, (char *)sdd->regs + CS_REG);
}

// Rejects chip selects at or above num_chipselect, which comes from "num-cs" and defaults to 1.
int exynos_spi_setup(struct spi_device *spi)
{
	return spi->chip_select < spi->controller->num_chipselect ? 0 : -EINVAL;
}

u32 mode_bits(struct spi_device *spi)
{
	return ((spi->mode & SPI_CPHA) ? CH_CPHA : 0) | ((spi->mode & SPI_CPOL) ? CH_CPOL : 0);
}

// Maps 1, 2 and 4 bytes per word to 0, 1 and 2; any other width also gives 2.
u32 width_field(unsigned int wb)
{
	return wb == 1 ? 0 : wb == 2 ? 1 : 2;
}

// i counts words, not bytes. With no tx buffer (a receive-only transfer), zeros are clocked out.
u32 word_at(const u8 *buf, unsigned int i, unsigned int wb)
{
	if (!buf)
		return 0;
	if (wb == 1)
		return buf[i];
	if (wb == 2)
		return ((const u16 *)buf)[i];
	return ((const u32 *)buf)[i];
}

// With no rx buffer (a transmit-only transfer), received words are dropped.
void put_word(u8 *buf, unsigned int i, unsigned int wb, u32 w)
{
	if (!buf)
		return;
	if (wb == 1)
		buf[i] = (u8)w;
	else if (wb == 2)
		((u16 *)buf)[i] = (u16)w;
	else
		((u32 *)buf)[i] = w;
}

int exynos_spi_transfer_one(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *xfer)
{
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(ctlr));
	char *regs = (char *)sdd->regs;
	unsigned long src = clk_get_rate(sdd->sclk);
	u32 speed = xfer->speed_hz ? xfer->speed_hz : spi->max_speed_hz;
	// Rounding up keeps the real rate at or below the request. Example: src 100 MHz and 12 MHz
	// requested give DIV_ROUND_UP(100e6, 24e6) = 5, so p = 4 and sclk = 100e6/10 = 10 MHz.
	unsigned long p = DIV_ROUND_UP(src, 2ul * speed);
	p = p ? p - 1 : 0;
	if (p > CLK_PRESCALER)
		p = CLK_PRESCALER;
	unsigned long sclk = src / (2 * (p + 1));
	xfer->effective_speed_hz = (u32)sclk;
	// n = len / wb, so trailing bytes that do not fill a whole word are never sent.
	unsigned int wb = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
	unsigned int n = xfer->len / wb;
	// Time of one word on the wire. Example: 1 byte at 10 MHz is 8e9/10e6 = 800 ns.
	u64 word_ns = (u64)wb * 8 * NSEC_PER_SEC / sclk;

	writel((u32)p | CLK_ENCLK, regs + CLK_CFG);
	writel(width_field(wb), regs + MODE_CFG);
	writel(mode_bits(spi) | CH_TX_ON | CH_RX_ON, regs + CH_CFG);

	const u8 *tx = static_cast<const u8 *>(xfer->tx_buf);
	u8 *rx = static_cast<u8 *>(xfer->rx_buf);
	unsigned int sent = 0, got = 0;
	unsigned long wire_ms = (unsigned long)((u64)n * word_ns / NSEC_PER_MSEC);
	// The deadline is twice the wire time plus the slack. Example: 4096 one-byte words at 800 ns
	// give wire_ms 3 (3.2 truncated), so the deadline is 106 ms away.
	unsigned long deadline = jiffies + msecs_to_jiffies(2 * wire_ms + STALL_SLACK_MS);
	while (got < n) {
		while (sent < n && sent - got < FIFO_DEPTH)
			writel(word_at(tx, sent++, wb), regs + TX_DATA);
		// Sleeps for the words now in flight. Example: 64 words × 800 ns = 51.2 µs, rounded up to
		// 52 µs.
		unsigned long us = (unsigned long)DIV_ROUND_UP((u64)(sent - got) * word_ns, 1000);
		usleep_range(us, us);
		u32 level = (readl(regs + STATUS) >> STATUS_RX_LVL_SHIFT) & STATUS_LVL_MASK;
		for (u32 i = 0; i < level && got < n; i++)
			put_word(rx, got++, wb, readl(regs + RX_DATA));
		// A stall counts only when this pass read nothing and the deadline has passed. The channel
		// is then reset and left with TX and RX off.
		if (!level && time_after(jiffies, deadline)) {
			dev_err(sdd->dev, "transfer stalled after %u of %u words\n", got, n);
			writel(CH_SW_RST, regs + CH_CFG);
			writel(mode_bits(spi), regs + CH_CFG);
			return -EIO;
		}
	}
	// Leaves only the clock-mode bits set, with TX and RX off.
	writel(mode_bits(spi), regs + CH_CFG);
	return 0;
}

// The clock's polarity and phase and the word size are set before chip select falls.
int exynos_spi_prepare_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(ctlr));
	// Only the first transfer's width is used here; transfer_one rewrites MODE_CFG for each
	// transfer anyway.
	struct spi_transfer *first = list_first_entry(&msg->transfers, struct spi_transfer, transfer_list);
	unsigned int bits = first->bits_per_word;
	writel(width_field(bits <= 8 ? 1 : bits <= 16 ? 2 : 4), (char *)sdd->regs + MODE_CFG);
	writel(mode_bits(msg->spi), (char *)sdd->regs + CH_CFG);
	return 0;
}

// Powers the block down, then gates the clocks in the reverse of resume's order. Resume re-runs
// hw_init, so no register state has to survive.
int exynos_spi_runtime_suspend(struct device *dev)
{
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(
		static_cast<struct spi_controller *>(dev_get_drvdata(dev))));
	writel(0, (char *)sdd->regs + PWR_CTRL);
	clk_disable_unprepare(sdd->sclk);
	clk_disable_unprepare(sdd->pclk);
	return 0;
}

// pclk is enabled before sclk. If sclk fails, pclk is released again so the enable counts stay
// balanced.
int exynos_spi_runtime_resume(struct device *dev)
{
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(
		static_cast<struct spi_controller *>(dev_get_drvdata(dev))));
	int ret = clk_prepare_enable(sdd->pclk);
	if (ret)
		return ret;
	ret = clk_prepare_enable(sdd->sclk);
	if (ret) {
		clk_disable_unprepare(sdd->pclk);
		return ret;
	}
	hw_init(sdd);
	return 0;
}

// Stops the controller's message queue before forcing runtime suspend, so no transfer can touch a
// powered-down block. Resume undoes the two steps in reverse order.
int exynos_spi_suspend(struct device *dev)
{
	auto *ctlr = static_cast<struct spi_controller *>(dev_get_drvdata(dev));
	int ret = spi_controller_suspend(ctlr);
	if (ret)
		return ret;
	return pm_runtime_force_suspend(dev);
}

int exynos_spi_resume(struct device *dev)
{
	auto *ctlr = static_cast<struct spi_controller *>(dev_get_drvdata(dev));
	int ret = pm_runtime_force_resume(dev);
	if (ret)
		return ret;
	return spi_controller_resume(ctlr);
}

int exynos_spi_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct spi_controller *ctlr = devm_spi_alloc_host(dev, sizeof(struct exynos_spi));
	if (!ctlr)
		return -ENOMEM;
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(ctlr));
	sdd->dev = dev;
	sdd->ctlr = ctlr;
	platform_set_drvdata(pdev, ctlr);
	sdd->regs = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(sdd->regs))
		return PTR_ERR(sdd->regs);
	sdd->pclk = devm_clk_get(dev, "spi");
	if (IS_ERR(sdd->pclk))
		return dev_err_probe(dev, PTR_ERR(sdd->pclk), "Unable to acquire clock 'spi'\n");
	sdd->sclk = devm_clk_get(dev, "spi_busclk0");
	if (IS_ERR(sdd->sclk))
		return dev_err_probe(dev, PTR_ERR(sdd->sclk), "Unable to acquire clock 'spi_busclk0'\n");
	// Stays 1 when "num-cs" is absent, since the read's result is ignored.
	u32 num_cs = 1;
	of_property_read_u32(dev->of_node, "num-cs", &num_cs);
	unsigned long src = clk_get_rate(sdd->sclk);
	ctlr->num_chipselect = (u16)num_cs;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16) | SPI_BPW_MASK(32);
	// The limits come from the prescaler's range: p = 0 gives src/2, and p = 0xffff gives
	// src/131072.
	ctlr->max_speed_hz = (u32)(src / 2);
	ctlr->min_speed_hz = (u32)(src / (2 * (CLK_PRESCALER + 1)));
	// With this set, the SPI core resumes the device before each message and drops its reference
	// afterwards.
	ctlr->auto_runtime_pm = true;
	ctlr->setup = exynos_spi_setup;
	ctlr->set_cs = exynos_spi_set_cs;
	ctlr->transfer_one = exynos_spi_transfer_one;
	ctlr->prepare_message = exynos_spi_prepare_message;
	ctlr->dev.of_node = dev->of_node;

	// Runtime PM is not enabled yet, so the block is powered by hand here; pm_runtime_set_active
	// then records that it is already on.
	int ret = clk_prepare_enable(sdd->pclk);
	if (ret)
		return ret;
	ret = clk_prepare_enable(sdd->sclk);
	if (ret) {
		clk_disable_unprepare(sdd->pclk);
		return ret;
	}
	hw_init(sdd);
	pm_runtime_set_autosuspend_delay(dev, AUTOSUSPEND_MS);
	pm_runtime_use_autosuspend(dev);
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	// Holds a usage reference while registering, so the block stays powered. The put_autosuspend
	// after success starts the 2 s timer.
	pm_runtime_get_sync(dev);
	ret = devm_spi_register_controller(dev, ctlr);
	// Undoes the runtime PM setup and the manual power-up, mirroring what runtime suspend does.
	if (ret) {
		dev_err(dev, "cannot register SPI controller %d\n", ret);
		pm_runtime_put_noidle(dev);
		pm_runtime_disable(dev);
		pm_runtime_set_suspended(dev);
		writel(0, (char *)sdd->regs + PWR_CTRL);
		clk_disable_unprepare(sdd->sclk);
		clk_disable_unprepare(sdd->pclk);
		return ret;
	}
	pm_runtime_mark_last_busy(dev);
	pm_runtime_put_autosuspend(dev);
	return 0;
}

void exynos_spi_remove(struct platform_device *pdev)
{
	auto *ctlr = static_cast<struct spi_controller *>(platform_get_drvdata(pdev));
	auto *sdd = static_cast<exynos_spi *>(spi_controller_get_devdata(ctlr));
	// Resumes the block first so the clocks are surely enabled; the unconditional disables that
	// follow then balance them. The device is then marked suspended without running the suspend
	// callback.
	pm_runtime_get_sync(&pdev->dev);
	writel(0, (char *)sdd->regs + PWR_CTRL);
	clk_disable_unprepare(sdd->sclk);
	clk_disable_unprepare(sdd->pclk);
	pm_runtime_put_noidle(&pdev->dev);
	pm_runtime_disable(&pdev->dev);
	pm_runtime_set_suspended(&pdev->dev);
}

const struct dev_pm_ops exynos_spi_pm = {
	SYSTEM_SLEEP_PM_OPS(exynos_spi_suspend, exynos_spi_resume),
	RUNTIME_PM_OPS(exynos_spi_runtime_suspend, exynos_spi_runtime_resume, nullptr),
};

const struct of_device_id exynos_spi_match[] = {
	{.compatible = "samsung,exynos9820-spi"},
	{},
};

struct platform_driver exynos_spi_driver = {
	.probe = exynos_spi_probe,
	.remove = exynos_spi_remove,
	.driver = {.name = "exynos9820-spi", .of_match_table = exynos_spi_match, .pm = &exynos_spi_pm},
};

BootHook builtin(40, [] { platform_driver_register(&exynos_spi_driver); });

} // namespace

} // namespace vesk::platform
