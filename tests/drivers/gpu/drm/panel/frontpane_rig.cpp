/*
 * Gives the frontpane tests their hardware handles: `load_host` loads scanhost and keeps DECON0's
 * output model in `out`, which `ddi()` and every command helper dereference, so it must run first.
 * The panel's DSI device and DRM panel are looked up from its devicetree compatible, and binding
 * is driven through the driver's sysfs files.
 */
#include "frontpane_rig.h"

#include <linux/of.h>

#include "mm/phys_space.h"
#include "module/loader.h"

namespace vesk::test {

void FrontpaneRig::load_host()
{
	ASSERT_EQ(modprobe("scanhost"), 0);
	out = dynamic_cast<handset::DisplayOutput *>(machine().model("decon0"));
	ASSERT_NE(out, nullptr);
	ASSERT_NE(panel_dsi(), nullptr);
	// Starts the command log empty, so the first `take_commands` returns only what was sent after
	// this point.
	ddi().clear_commands();
}

int FrontpaneRig::load_panel()
{
	return modprobe("frontpane");
}

std::vector<FrontpaneRig::TriggerWrite> FrontpaneRig::trigger_writes_during(const std::function<void()> &fn)
{
	constexpr uint64_t DECON_TRIGGER = 0x19030070;
	std::vector<TriggerWrite> writes;
	// The hook records each write to the trigger register with the number of DDI commands logged
	// so far and whether bit 0x10 of the written value was set.
	phys().trace_hook = [&](const IoTraceEntry &e) {
		if (e.op == IoOp::Write && e.phys == DECON_TRIGGER)
			writes.push_back({ddi().commands().size(), bool(e.value & 0x10)});
	};
	phys().enable_trace(true);
	fn();
	phys().enable_trace(false);
	// The hook captures the local `writes` by reference, so it is cleared before this function
	// returns.
	phys().trace_hook = nullptr;
	return writes;
}

Commands FrontpaneRig::take_commands()
{
	Commands c = ddi().commands();
	ddi().clear_commands();
	return c;
}

struct mipi_dsi_device *FrontpaneRig::panel_dsi()
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,s6e3fa7-ketrel0");
	struct mipi_dsi_device *dsi = of_find_mipi_dsi_device_by_node(np);
	if (dsi)
		put_device(&dsi->dev); // the device outlives the test's use of it
	of_node_put(np);
	return dsi;
}

struct drm_panel *FrontpaneRig::panel()
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,s6e3fa7-ketrel0");
	struct drm_panel *p = of_drm_find_panel(np);
	of_node_put(np);
	// `of_drm_find_panel` reports "not registered" as an error pointer, which is turned into null
	// here.
	return IS_ERR(p) ? nullptr : p;
}

bool FrontpaneRig::bound()
{
	struct mipi_dsi_device *dsi = panel_dsi();
	return dsi && dsi->dev.driver;
}

int FrontpaneRig::unbind()
{
	return user.write_file("/sys/bus/mipi-dsi/drivers/frontpane/unbind", DSI_DEV);
}

int FrontpaneRig::bind()
{
	return user.write_file("/sys/bus/mipi-dsi/drivers/frontpane/bind", DSI_DEV);
}

} // namespace vesk::test
