// The card scanhost offers: built when the panel attaches to the DSI host,
// with the panel on CRTC 0 and, when edgelink's bridge is bound at that
// moment and DECON2 is idle, DisplayPort on CRTC 1.
#include "decon.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_bridge_connector.h>
#include <drm/drm_client_setup.h>
#include <drm/drm_debugfs.h>
#include <drm/drm_drv.h>
#include <drm/drm_fbdev_dma.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem_dma_helper.h>
#include <drm/drm_gem_framebuffer_helper.h>
#include <drm/drm_managed.h>
#include <drm/drm_of.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_vblank.h>
#include <linux/aperture.h>
#include <linux/irqdomain.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/sizes.h>

/* The DisplayPort path's blocks are not in the device tree. */
#define DECON2_PHYS 0x19050000
#define DP_IDMA_PHYS 0x19076000
#define DP_DPP_PHYS 0x19026000
#define DECON2_SPI 195

DEFINE_DRM_GEM_DMA_FOPS(decon_fops);

const struct drm_driver decon_driver = {
	DRM_GEM_DMA_DRIVER_OPS,
	DRM_FBDEV_DMA_DRIVER_OPS,
	.major = 1,
	.minor = 0,
	.patchlevel = 0,
	.name = "exynos",
	.desc = "Exynos 9820 DECON handover",
	.driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_ATOMIC,
	.fops = &decon_fops,
};

static const struct drm_mode_config_funcs decon_mode_config_funcs = {
	.fb_create = drm_gem_fb_create_with_dirty,
	.atomic_check = drm_atomic_helper_check,
	.atomic_commit = drm_atomic_helper_commit,
};

// Both formats are 32 bits per pixel, which is why decon_pipe_check demands a pitch that is a
// multiple of 4 and decon_pipe_update can divide it by 4; any format but ARGB8888 gets
// IN_CON_XRGB.
const uint32_t decon_formats[2] = {
	DRM_FORMAT_XRGB8888,
	DRM_FORMAT_ARGB8888,
};

static int decon_regs_show(struct seq_file *m, void *data)
{
	struct drm_debugfs_entry *entry = static_cast<struct drm_debugfs_entry *>(m->private_data);
	struct drm_printer p = drm_seq_file_printer(m);

	decon_print_regs(drm_to_decon(entry->dev), &p, "");
	return 0;
}

// Runs as a devm action at unbind and drops the reference taken by of_drm_find_and_get_bridge.
static void decon_put_bridge(void *bridge)
{
	drm_bridge_put(static_cast<struct drm_bridge *>(bridge));
}

// Builds the interrupt specifier by hand because DECON2 has no node of its own, and maps it in the
// domain of DECON0's interrupt parent. Returns the Linux IRQ number, -ENODEV without a parent, or
// -EINVAL when irq_create_fwspec_mapping returns 0.
static int decon2_map_irq(struct drm_device *drm)
{
	struct device_node *parent = of_irq_find_parent(drm->dev->of_node);
	struct irq_fwspec spec = {};
	unsigned int irq;

	if (!parent)
		return -ENODEV;
	/* DECON2 sits on DECON0's interrupt controller: SPI 195, level high */
	spec.fwnode = of_fwnode_handle(parent);
	spec.param_count = 3;
	spec.param[0] = 0;
	spec.param[1] = DECON2_SPI;
	spec.param[2] = 4;
	irq = irq_create_fwspec_mapping(&spec);
	of_node_put(parent);
	return irq ? (int)irq : -EINVAL;
}

/* Objects made before a failure stay until unbind. */
static int decon_dp_pipe_build(struct decon_priv *priv)
{
	struct drm_device *drm = &priv->drm;
	struct device *dev = decon_dev(priv);
	struct drm_connector *connector;
	int ret;

	// Creates the plane, CRTC and encoder of the DisplayPort path; it runs after the panel pipe,
	// so the panel keeps CRTC 0 and this becomes CRTC 1.
	ret = drm_simple_display_pipe_init(drm, &priv->dp_pipe, &decon_dp_pipe_funcs, decon_formats,
					   ARRAY_SIZE(decon_formats), nullptr, nullptr);
	if (ret)
		return ret;
	ret = drm_bridge_attach(&priv->dp_pipe.encoder, priv->dp_bridge, nullptr, DRM_BRIDGE_ATTACH_NO_CONNECTOR);
	if (ret)
		return ret;
	connector = drm_bridge_connector_init(drm, &priv->dp_pipe.encoder);
	if (IS_ERR(connector))
		return PTR_ERR(connector);
	ret = drm_connector_attach_encoder(connector, &priv->dp_pipe.encoder);
	if (ret)
		return ret;
	// From here on, a failure leaves the negative error code in dp_irq instead of an IRQ number.
	priv->dp_irq = decon2_map_irq(drm);
	if (priv->dp_irq < 0)
		return priv->dp_irq;
	ret = devm_request_irq(dev, priv->dp_irq, decon2_irq, 0, "decon2", drm);
	if (ret)
		priv->dp_irq = ret;
	return ret;
}

/* DisplayPort is optional: nothing here fails the attach. */
static void decon_dp_build(struct decon_priv *priv)
{
	struct drm_device *drm = &priv->drm;
	struct device *dev = decon_dev(priv);
	struct device_node *np;
	int ret;

	np = of_find_compatible_node(nullptr, nullptr, "samsung,edgelink");
	if (!np || !of_device_is_available(np)) {
		of_node_put(np);
		return;
	}
	// The bridge is found only if edgelink has already registered it. Attach builds the card once,
	// so an edgelink bind that comes later adds no DisplayPort output.
	priv->dp_bridge = of_drm_find_and_get_bridge(np);
	of_node_put(np);
	if (!priv->dp_bridge) {
		drm_warn(drm, "DisplayPort controller not bound, no external output\n");
		return;
	}

	// On failure devm_add_action_or_reset has already run decon_put_bridge, so the pointer is
	// cleared rather than left pointing at a released bridge.
	ret = devm_add_action_or_reset(dev, decon_put_bridge, priv->dp_bridge);
	if (ret) {
		priv->dp_bridge = nullptr;
		goto fail;
	}

	priv->decon2_regs = devm_ioremap(dev, DECON2_PHYS, SZ_4K);
	priv->dp_idma_regs = devm_ioremap(dev, DP_IDMA_PHYS, SZ_4K);
	priv->dp_dpp_regs = devm_ioremap(dev, DP_DPP_PHYS, SZ_4K);
	if (!priv->decon2_regs || !priv->dp_idma_regs || !priv->dp_dpp_regs) {
		ret = -ENOMEM;
		goto fail;
	}

	// A started DECON2 belongs to another owner, so no CRTC is created for it.
	if (readl((u8 __iomem *)priv->decon2_regs + DECON_CTRL) & DECON_CTRL_STARTED) {
		/* someone else's DECON2: the bridge reference stays until unbind */
		drm_warn(drm, "DECON2 already running, no external output\n");
		return;
	}

	ret = decon_dp_pipe_build(priv);
	if (!ret)
		return;
fail:
	drm_warn(drm, "no DisplayPort output: %d\n", ret);
}

/* A reset that could not allocate a state leaves it NULL: no commit could be made. */
static int decon_check_reset(struct drm_device *drm)
{
	struct drm_connector_list_iter iter;
	struct drm_connector *connector;
	struct drm_plane *plane;
	struct drm_crtc *crtc;
	int ret = 0;

	drm_for_each_plane(plane, drm)
		if (!plane->state)
			return -ENOMEM;
	drm_for_each_crtc(crtc, drm)
		if (!crtc->state)
			return -ENOMEM;
	// The connector walk records the error instead of returning, so that
	// drm_connector_list_iter_end always runs.
	drm_connector_list_iter_begin(drm, &iter);
	drm_for_each_connector_iter(connector, &iter)
		if (!connector->state)
			ret = -ENOMEM;
	drm_connector_list_iter_end(&iter);
	return ret;
}

static int decon_mode_config_init(struct decon_priv *priv)
{
	struct drm_device *drm = &priv->drm;
	int ret;

	ret = drmm_mode_config_init(drm);
	if (ret)
		return ret;
	drm->mode_config.min_width = 640;
	drm->mode_config.min_height = 480;
	drm->mode_config.max_width = 4096;
	drm->mode_config.max_height = 4096;
	drm->mode_config.preferred_depth = 24;
	drm->mode_config.funcs = &decon_mode_config_funcs;

	return 0;
}

int decon_dsi_attach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi)
{
	struct decon_priv *priv = host_to_decon(host);
	struct drm_device *drm = &priv->drm;
	struct device *dev = decon_dev(priv);
	struct drm_panel *panel;
	struct drm_bridge *bridge;
	int ret;

	/*
	 * A failed build leaves its objects until unbind, so a build that got
	 * as far as the mode configuration is not tried again.
	 */
	if (priv->registered || drm->mode_config.funcs)
		return -EBUSY;

	// Until the panel driver has added its panel this returns an error pointer, and the attach
	// fails before anything is built.
	panel = of_drm_find_panel(dsi->dev.of_node);
	if (IS_ERR(panel))
		return PTR_ERR(panel);
	// The panel bridge is devm-managed on the DECON device, so it lasts until unbind even when a
	// later step fails.
	bridge = devm_drm_panel_bridge_add_typed(dev, panel, DRM_MODE_CONNECTOR_DSI);
	if (IS_ERR(bridge))
		return PTR_ERR(bridge);

	// Sets mode_config.funcs, which the guard above uses to refuse a second build.
	ret = decon_mode_config_init(priv);
	if (ret)
		goto err;

	ret = drm_simple_display_pipe_init(drm, &priv->dsi_pipe, &decon_pipe_funcs, decon_formats,
					   ARRAY_SIZE(decon_formats), nullptr, nullptr);
	if (ret)
		goto err;
	drm_plane_enable_fb_damage_clips(&priv->dsi_pipe.plane);
	ret = drm_simple_display_pipe_attach_bridge(&priv->dsi_pipe, bridge);
	if (ret)
		goto err;

	// Must come before drm_vblank_init so that num_crtc is 1 without DisplayPort and 2 with it.
	decon_dp_build(priv);

	ret = drm_vblank_init(drm, drm->mode_config.num_crtc);
	if (ret)
		goto err;

	// Requested only after vblank init, because decon_irq calls drm_crtc_handle_vblank on the
	// panel CRTC.
	ret = devm_request_irq(dev, priv->frame_irq, decon_irq, 0, dev_name(dev), drm);
	if (ret)
		goto err;
	// decon_pm_suspend and decon_pm_resume do nothing while this is false.
	priv->frame_irq_on = true;

	drm_mode_config_reset(drm);
	ret = decon_check_reset(drm);
	if (ret)
		goto err;
	ret = drmm_kms_helper_poll_init(drm);
	if (ret)
		goto err;
	drm_debugfs_add_file(drm, "decon_regs", decon_regs_show, nullptr);

	/* the boot framebuffer driver gives the console up to the card */
	ret = aperture_remove_conflicting_devices(priv->boot_addr, DECON_BOOT_FB_SIZE, "exynos");
	if (ret)
		goto err;

	// Registration comes last so userspace only sees a complete card. registered then blocks any
	// further attach and lets detach and shutdown stop the card.
	ret = drm_dev_register(drm, 0);
	if (ret)
		goto err;
	priv->registered = true;
	drm_client_setup(drm, nullptr);
	return 0;

err:
	dev_err(dev, "DRM init failed: %d\n", ret);
	return ret;
}

int decon_dsi_detach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi)
{
	struct decon_priv *priv = host_to_decon(host);

	/* registered stays set: one card per binding of scanhost */
	if (priv->registered) {
		// Unplug first so new userspace calls fail, then disable the outputs. The drm_device
		// itself stays until devres teardown.
		drm_dev_unplug(&priv->drm);
		drm_atomic_helper_shutdown(&priv->drm);
	}
	// Cleared even when no card was registered, so the power-management callbacks stop touching
	// the trigger.
	priv->frame_irq_on = false;
	return 0;
}

void decon_drm_shutdown(struct decon_priv *priv)
{
	drm_atomic_helper_shutdown(&priv->drm);
}
