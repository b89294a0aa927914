#include "frontpane_rig.h"

#include <linux/of.h>

#include "module/loader.h"

namespace vesk::test {

namespace {

// scanhost's attach does not build its card yet and refuses every panel.
// Until it does, the rig gives the host an attach with the same rule but
// no card: one attach per binding of the host, a second one is -EBUSY.
constexpr bool SCANHOST_BUILDS_CARD = false;

struct HostStandIn {
	const struct mipi_dsi_host_ops *real = nullptr;
	struct mipi_dsi_host_ops ops = {};
	bool registered = false;
} stand_in;

int stand_in_attach(struct mipi_dsi_host *, struct mipi_dsi_device *)
{
	if (stand_in.registered)
		return -EBUSY;
	stand_in.registered = true;
	return 0;
}

int stand_in_detach(struct mipi_dsi_host *, struct mipi_dsi_device *)
{
	return 0;
}

struct mipi_dsi_host *decon_host()
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,exynos9820-decon-handover");
	struct mipi_dsi_host *host = of_find_mipi_dsi_host_by_node(np);
	of_node_put(np);
	return host;
}

} // namespace

void FrontpaneRig::load_host()
{
	ASSERT_EQ(modprobe("scanhost"), 0);
	out = dynamic_cast<handset::DisplayOutput *>(machine().model("decon0"));
	ASSERT_NE(out, nullptr);
	ASSERT_NE(panel_dsi(), nullptr);
	if (!SCANHOST_BUILDS_CARD) {
		struct mipi_dsi_host *host = decon_host();
		ASSERT_NE(host, nullptr);
		stand_in = {};
		stand_in.real = host->ops;
		stand_in.ops = *host->ops;
		stand_in.ops.attach = stand_in_attach;
		stand_in.ops.detach = stand_in_detach;
		host->ops = &stand_in.ops;
	}
	ddi().clear_commands();
}

int FrontpaneRig::load_panel()
{
	return modprobe("frontpane");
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
