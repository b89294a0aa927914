// The handset booted with scanhost, the S6E3FA7 model on DECON0's DSI link,
// and frontpane loaded as modprobe would for the panel's compatible.
#pragma once

#include <drm/drm_mipi_dsi.h>
#include <drm/drm_panel.h>

#include "fs/user.h"
#include "handset_fixture.h"
#include "panel_commands.h"
#include "wiring/display.h"

#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

class FrontpaneRig : public HandsetTest {
protected:
	static constexpr const char *DSI_DEV = "19030000.decon.0";
	static constexpr const char *PREFIX = "frontpane 19030000.decon.0: ";

	// Boots and loads scanhost; the DSI host exists, frontpane is not loaded.
	void start_host()
	{
		boot();
		load_host();
	}
	void load_host();
	// Loads frontpane; returns modprobe's result (a failed probe still loads).
	int load_panel();
	void start()
	{
		start_host();
		ASSERT_EQ(load_panel(), 0);
	}

	hw::S6e3fa7 &ddi() { return out->panel(); }
	// The panel's commands since the last call.
	Commands take_commands();
	struct mipi_dsi_device *panel_dsi();
	// The panel frontpane registered, or null.
	struct drm_panel *panel();
	bool bound();
	int unbind();
	int bind();
	// A write of DECON0's frame trigger: the panel commands before it, and
	// whether it held frames back.
	struct TriggerWrite {
		size_t commands_before;
		bool masked;
	};
	// The trigger writes made while fn runs.
	std::vector<TriggerWrite> trigger_writes_during(const std::function<void()> &fn);
	// The DSI master's header FIFO reads full for ever: every write times out.
	void dsi_stuck(bool on) { out->dsim().set_hdr_stuck_full(on); }

	std::string backlight_dir() const { return std::string("/sys/class/backlight/") + DSI_DEV; }
	std::string attr_path(const std::string &name) const
	{
		return std::string("/sys/bus/mipi-dsi/devices/") + DSI_DEV + "/" + name;
	}

	handset::DisplayOutput *out = nullptr;
	User user;
};

} // namespace vesk::test
