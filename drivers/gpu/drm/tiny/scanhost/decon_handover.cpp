// DECON0 handover: check that the bootloader's picture runs in the one form
// scanhost can keep, map the boot buffer and offer the panel's DSI host. No
// display register is written here except the link-error clears.
#include "decon.h"

#include <drm/drm_drv.h>
#include <linux/dma-mapping.h>
#include <linux/iommu.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>

// With psr off, decon_irq never masks the trigger, so DECON0 sends a frame at every TE pulse.
static bool psr = true;
module_param(psr, bool, 0644);
MODULE_PARM_DESC(psr, "send frames only when the picture changes (default: 1)");

bool decon_psr(void)
{
	// READ_ONCE because the 0644 parameter can change through sysfs while the frame interrupt
	// reads it.
	return READ_ONCE(psr);
}


static int decon_check_handover(struct decon_priv *priv)
{
	struct device *dev = decon_dev(priv);
	u8 __iomem *decon = (u8 __iomem *)priv->decon0_regs;
	u8 __iomem *idma = (u8 __iomem *)priv->idma_regs;
	u32 ctrl = readl(decon + DECON_CTRL);
	u32 trigger = readl(decon + DECON_TRIGGER);
	u32 win_enable = readl(decon + DECON_WIN_ENABLE);
	u32 win_channel = readl(decon + DECON_WIN_CHANNEL);
	u32 irq_en = readl(decon + DECON_IRQ_EN);
	unsigned int enabled = 0;

	// DECON0 must be started and on the hardware trigger with the mask bit clear. Any other state
	// is refused rather than reprogrammed.
	if ((ctrl & DECON_CTRL_RUNNING) != DECON_CTRL_RUNNING ||
	    (trigger & (DECON_TRIGGER_HW | DECON_TRIGGER_MASK)) != DECON_TRIGGER_HW) {
		dev_err(dev, "DECON not running continuously (0x%08x 0x%08x)\n", ctrl, trigger);
		return -ENODEV;
	}

	/* IRQ_EN stays as the bootloader set it; without frame starts the trigger could never mask */
	if (!(irq_en & DECON_IRQ_EN_FRAME_START)) {
		dev_err(dev, "frame start interrupt not enabled (IRQ_EN 0x%08x)\n", irq_en);
		return -ENODEV;
	}

	// Each window's enable bit sits at bit 4*n. For example, WIN_ENABLE 0x00000010 gives exactly
	// one window, window 1.
	for (u32 n = 0; n < DECON_WINDOWS; n++) {
		if (win_enable & BIT(4 * n)) {
			enabled++;
			priv->window = n;
		}
	}
	// The kept window's 3-bit channel field, also at 4*window, must be 0, meaning GF0, the only
	// IDMA that probe maps.
	if (enabled != 1 || (win_channel >> (4 * priv->window)) & 0x7) {
		dev_err(dev, "expected one window on GF0 (0x%08x 0x%08x)\n", win_enable, win_channel);
		return -ENODEV;
	}

	// Saved so that decon_pipe_disable can point GF0 back at the boot buffer with its original
	// format and size.
	priv->boot_in_con = readl(idma + IN_CON);
	priv->boot_src_size = readl(idma + IDMA_SRC_SIZE);
	priv->boot_addr = readl(idma + IDMA_BASE_ADDR);

	// Only a panel-sized scanout with the format bits zero is accepted, and decon_pipe_disable
	// later writes these saved values back unchanged.
	if (readl(decon + DECON_FRAME_SIZE) != DECON_PANEL_SIZE || readl(idma + IDMA_IMG_SIZE) != DECON_PANEL_SIZE ||
	    (priv->boot_in_con & IN_CON_FORMAT)) {
		dev_err(dev, "unexpected boot scanout (IN_CON 0x%08x)\n", priv->boot_in_con);
		return -ENODEV;
	}
	return 0;
}

static void decon_runtime_put(void *dev)
{
	// Drops the probe's pm_runtime_resume_and_get reference without an idle check, at unbind.
	pm_runtime_put_noidle(static_cast<struct device *>(dev));
}

static int decon_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct decon_priv *priv;
	struct iommu_group *group;
	struct drm_printer p;
	int ret;

	priv = devm_drm_dev_alloc(dev, &decon_driver, struct decon_priv, drm);
	if (IS_ERR(priv))
		return PTR_ERR(priv);
	platform_set_drvdata(pdev, priv);
	spin_lock_init(&priv->trig_lock);

	priv->decon0_regs = devm_platform_ioremap_resource_byname(pdev, "decon");
	if (IS_ERR(priv->decon0_regs))
		return PTR_ERR(priv->decon0_regs);
	priv->idma_regs = devm_platform_ioremap_resource_byname(pdev, "idma-gf0");
	if (IS_ERR(priv->idma_regs))
		return PTR_ERR(priv->idma_regs);
	priv->dsim_regs = devm_platform_ioremap_resource_byname(pdev, "dsim");
	if (IS_ERR(priv->dsim_regs))
		return PTR_ERR(priv->dsim_regs);

	// The dump and the link-error clears happen before the check, so the log shows the
	// bootloader's state even when the handover is refused.
	p = drm_info_printer(dev);
	decon_print_regs(priv, &p, "handover: ");
	decon_check_errors(priv, "at the handover");

	ret = decon_check_handover(priv);
	if (ret)
		return ret;

	dev_info(dev, "taking over window %u, GF0 at 0x%08x\n", priv->window, priv->boot_addr);

	// Write-combined CPU mapping of the boot buffer, which decon_pipe_disable fills with black.
	priv->boot_fb = devm_memremap(dev, priv->boot_addr, DECON_BOOT_FB_SIZE, MEMREMAP_WC);
	if (IS_ERR(priv->boot_fb))
		return PTR_ERR(priv->boot_fb);

	// IDMA_BASE_ADDR takes a 32-bit address, and decon_pipe_update truncates the buffer address to
	// u32.
	ret = dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32));
	if (ret)
		return ret;

	/* the IDMA fetches through the System MMU, which runtime PM keeps powered */
	group = iommu_group_get(dev);
	// Without an IOMMU group, runtime PM is not enabled and no reference is held.
	if (group) {
		iommu_group_put(group);
		ret = devm_pm_runtime_enable(dev);
		if (ret)
			return ret;
		ret = pm_runtime_resume_and_get(dev);
		if (ret)
			return ret;
		/* active while bound; a rebind must not stack references */
		ret = devm_add_action_or_reset(dev, decon_runtime_put, dev);
		if (ret)
			return ret;
	}

	priv->frame_irq = platform_get_irq(pdev, 0);
	if (priv->frame_irq < 0)
		return priv->frame_irq;

	// The lock must exist before the host is registered, since a panel can attach and send
	// commands as soon as it is.
	mutex_init(&priv->xfer_lock);
	priv->dsi_host.dev = dev;
	priv->dsi_host.ops = &decon_dsi_host_ops;
	// Last step: a panel attaching to this host calls decon_dsi_attach, which builds and registers
	// the card.
	return mipi_dsi_host_register(&priv->dsi_host);
}

static void decon_remove(struct platform_device *pdev)
{
	struct decon_priv *priv = static_cast<struct decon_priv *>(platform_get_drvdata(pdev));

	mipi_dsi_host_unregister(&priv->dsi_host);
}

static void decon_shutdown(struct platform_device *pdev)
{
	struct decon_priv *priv = static_cast<struct decon_priv *>(platform_get_drvdata(pdev));

	/* before the panel attached there is no card and nothing to stop */
	if (!priv->registered)
		return;
	decon_drm_shutdown(priv);
}

static const struct dev_pm_ops decon_pm_ops = {
	.suspend = decon_pm_suspend,
	.resume = decon_pm_resume,
	.freeze = decon_pm_suspend,
	.thaw = decon_pm_resume,
	.poweroff = decon_pm_suspend,
	.restore = decon_pm_resume,
};

static const struct of_device_id decon_of_match[] = {
	{.compatible = "samsung,exynos9820-decon-handover"},
	{},
};
MODULE_DEVICE_TABLE(of, decon_of_match);

static struct platform_driver decon_platform_driver = {
	.probe = decon_probe,
	.remove = decon_remove,
	.shutdown = decon_shutdown,
	.driver = {
		.name = "scanhost",
		/* Only the bootloader's running scanout can be taken over: an unbind would darken it for good. */
		.suppress_bind_attrs = true,
		.of_match_table = decon_of_match,
		.pm = &decon_pm_ops,
	},
};
module_platform_driver(decon_platform_driver);

// Loads edgelink first, so its bridge is more likely bound when decon_dp_build looks for it during
// attach.
MODULE_SOFTDEP("pre: edgelink");
MODULE_DESCRIPTION("Exynos 9820 DECON0 handover KMS and DSI command host");
MODULE_LICENSE("GPL");
