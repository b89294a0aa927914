// Panels: a registry by device-tree node, and the prepare/enable/disable/
// unprepare sequence with the panel's backlight switched inside it.
#include <drm/drm_panel.h>
#include <drm/drm_print.h>
#include <linux/backlight.h>
#include <linux/device.h>
#include <linux/of.h>

#include "drm_internal.h"

#include <algorithm>

using namespace vesk::drm;

// Sets only these three fields and leaves the rest as they were. Panels made by
// __devm_drm_panel_alloc have everything else zeroed.
void drm_panel_init(struct drm_panel *panel, struct device *dev, const struct drm_panel_funcs *funcs,
		    int connector_type)
{
	panel->dev = dev;
	panel->funcs = funcs;
	panel->connector_type = connector_type;
}

// Allocates the driver's whole struct, zeroed and freed along with dev, with the drm_panel
// embedded offset bytes in. The return value is the start of the container, not the panel, and is
// an ERR_PTR on failure, so callers must test it with IS_ERR.
void *__devm_drm_panel_alloc(struct device *dev, size_t size, size_t offset, const struct drm_panel_funcs *funcs,
			     int connector_type)
{
	void *container = devm_kzalloc(dev, size, GFP_KERNEL);
	if (!container)
		return ERR_PTR(-ENOMEM);
	auto *panel = (struct drm_panel *)((char *)container + offset);
	panel->container = container;
	drm_panel_init(panel, dev, funcs, connector_type);
	return container;
}

// Nothing stops a panel from being added twice. std::erase in drm_panel_remove drops every copy.
void drm_panel_add(struct drm_panel *panel)
{
	panel->added = true;
	area().panels.push_back(panel);
}

void drm_panel_remove(struct drm_panel *panel)
{
	std::erase(area().panels, panel);
	panel->added = false;
}

// The prepared flag is set only after the callback succeeds, so a failed prepare can simply be
// called again. A missing callback counts as success.
int drm_panel_prepare(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (panel->prepared) {
		dev_warn(panel->dev, "Skipping prepare of already prepared panel\n");
		return 0;
	}
	if (panel->funcs && panel->funcs->prepare) {
		int ret = panel->funcs->prepare(panel);
		if (ret < 0)
			return ret;
	}
	panel->prepared = true;
	return 0;
}

// Mirrors prepare: a failing unprepare callback leaves prepared set to true.
int drm_panel_unprepare(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (!panel->prepared) {
		dev_warn(panel->dev, "Skipping unprepare of already unprepared panel\n");
		return 0;
	}
	if (panel->funcs && panel->funcs->unprepare) {
		int ret = panel->funcs->unprepare(panel);
		if (ret < 0)
			return ret;
	}
	panel->prepared = false;
	return 0;
}

// A backlight failure is only logged: once the panel callback succeeds, the call still returns 0.
int drm_panel_enable(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (panel->enabled) {
		dev_warn(panel->dev, "Skipping enable of already enabled panel\n");
		return 0;
	}
	if (panel->funcs && panel->funcs->enable) {
		int ret = panel->funcs->enable(panel);
		if (ret < 0)
			return ret;
	}
	panel->enabled = true;
	/* The backlight comes on once the panel shows a picture. */
	int ret = backlight_enable(panel->backlight);
	if (ret < 0)
		DRM_DEV_INFO(panel->dev, "failed to enable backlight: %d\n", ret);
	return 0;
}

// If the disable callback fails after the backlight is off, enabled stays true, so a later disable
// runs the callback again.
int drm_panel_disable(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (!panel->enabled) {
		dev_warn(panel->dev, "Skipping disable of already disabled panel\n");
		return 0;
	}
	/* And goes off before the panel stops showing it. */
	int ret = backlight_disable(panel->backlight);
	if (ret < 0)
		DRM_DEV_INFO(panel->dev, "failed to disable backlight: %d\n", ret);
	if (panel->funcs && panel->funcs->disable) {
		ret = panel->funcs->disable(panel);
		if (ret < 0)
			return ret;
	}
	panel->enabled = false;
	return 0;
}

// A callback count of zero or below is reported as -EOPNOTSUPP rather than passed through.
int drm_panel_get_modes(struct drm_panel *panel, struct drm_connector *connector)
{
	if (!panel)
		return -EINVAL;
	if (panel->funcs && panel->funcs->get_modes) {
		int num = panel->funcs->get_modes(panel, connector);
		if (num > 0)
			return num;
	}
	return -EOPNOTSUPP;
}

// An unavailable node gives -ENODEV. An available node with no registered panel gives
// -EPROBE_DEFER, so the caller can retry once that panel has been added. Panels are matched by
// their device's of_node.
struct drm_panel *of_drm_find_panel(const struct device_node *np)
{
	if (!of_device_is_available(np))
		return (struct drm_panel *)ERR_PTR(-ENODEV);
	for (drm_panel *panel : area().panels)
		if (panel->dev && panel->dev->of_node == np)
			return panel;
	return (struct drm_panel *)ERR_PTR(-EPROBE_DEFER);
}

// Always returns 0 and leaves panel->backlight untouched.
int drm_panel_of_backlight(struct drm_panel *)
{
	return 0;
}
