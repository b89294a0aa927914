// Panels as drivers offer them to the display drivers: a registry found by
// device-tree node, and the prepare/enable steps with the backlight coupled
// to enable and disable as in the kernel. Stands in until the DRM core's own
// panel support arrives.
#include <drm/drm_panel.h>
#include <drm/drm_probe_helper.h>
#include <linux/backlight.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/slab.h>

#include "core/kernel.h"

#include <algorithm>
#include <vector>

namespace {

// The panel registry lives in this Area, fetched from the kernel that is currently running.
struct PanelArea : vesk::Area {
	std::vector<drm_panel *> panels;
};

// Looked up on every call, so each kernel has its own list of panels.
std::vector<drm_panel *> &panels()
{
	return vesk::Kernel::get().area<PanelArea>().panels;
}

} // namespace

void drm_panel_init(struct drm_panel *panel, struct device *dev, const struct drm_panel_funcs *funcs,
		    int connector_type)
{
	panel->dev = dev;
	panel->funcs = funcs;
	panel->connector_type = connector_type;
}

void *__devm_drm_panel_alloc(struct device *dev, size_t size, size_t offset, const struct drm_panel_funcs *funcs,
			     int connector_type)
{
	void *container = devm_kzalloc(dev, size, GFP_KERNEL);
	if (!container)
		return ERR_PTR(-ENOMEM);
	auto *panel = reinterpret_cast<struct drm_panel *>(static_cast<char *>(container) + offset);
	panel->container = container;
	drm_panel_init(panel, dev, funcs, connector_type);
	return container;
}

// Duplicates are allowed. The erase-remove in drm_panel_remove drops every copy.
void drm_panel_add(struct drm_panel *panel)
{
	panels().push_back(panel);
	panel->added = true;
}

void drm_panel_remove(struct drm_panel *panel)
{
	auto &list = panels();
	list.erase(std::remove(list.begin(), list.end(), panel), list.end());
	panel->added = false;
}

// There is no availability check here: every miss, disabled node or not, returns -EPROBE_DEFER.
struct drm_panel *of_drm_find_panel(const struct device_node *np)
{
	for (drm_panel *panel : panels())
		if (panel->dev && panel->dev->of_node == np)
			return panel;
	return static_cast<struct drm_panel *>(ERR_PTR(-EPROBE_DEFER));
}

// A repeated prepare returns 0 without a warning. The flag is set only after the callback
// succeeds.
int drm_panel_prepare(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (panel->prepared)
		return 0;
	int ret = panel->funcs && panel->funcs->prepare ? panel->funcs->prepare(panel) : 0;
	if (ret < 0)
		return ret;
	panel->prepared = true;
	return 0;
}

// A failing unprepare callback leaves prepared set to true.
int drm_panel_unprepare(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (!panel->prepared)
		return 0;
	int ret = panel->funcs && panel->funcs->unprepare ? panel->funcs->unprepare(panel) : 0;
	if (ret < 0)
		return ret;
	panel->prepared = false;
	return 0;
}

// The backlight is switched on after the panel, and a failure there is logged without failing the
// call.
int drm_panel_enable(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (panel->enabled)
		return 0;
	int ret = panel->funcs && panel->funcs->enable ? panel->funcs->enable(panel) : 0;
	if (ret < 0)
		return ret;
	panel->enabled = true;
	ret = backlight_enable(panel->backlight);
	if (ret < 0)
		dev_info(panel->dev, "failed to enable backlight: %d\n", ret);
	return 0;
}

// The backlight goes off before the panel callback. A callback failure keeps enabled set to true.
int drm_panel_disable(struct drm_panel *panel)
{
	if (!panel)
		return -EINVAL;
	if (!panel->enabled)
		return 0;
	int ret = backlight_disable(panel->backlight);
	if (ret < 0)
		dev_info(panel->dev, "failed to disable backlight: %d\n", ret);
	ret = panel->funcs && panel->funcs->disable ? panel->funcs->disable(panel) : 0;
	if (ret < 0)
		return ret;
	panel->enabled = false;
	return 0;
}

// The callback result is returned as-is, zero included. Only a missing callback becomes
// -EOPNOTSUPP.
int drm_panel_get_modes(struct drm_panel *panel, struct drm_connector *connector)
{
	if (!panel)
		return -EINVAL;
	return panel->funcs && panel->funcs->get_modes ? panel->funcs->get_modes(panel, connector) : -EOPNOTSUPP;
}

// Never adds a mode: the result is -EINVAL for a null connector and -EOPNOTSUPP otherwise.
int drm_connector_helper_get_modes_fixed(struct drm_connector *connector, const struct drm_display_mode * /*fixed_mode*/)
{
	// No connectors yet: nothing to add the mode to.
	return connector ? -EOPNOTSUPP : -EINVAL;
}
