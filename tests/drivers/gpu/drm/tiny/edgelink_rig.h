// The handset with edgelink loaded: the DisplayPort controller and PHY
// models, the USB-C port with a monitor to plug in, edgelink's debugfs
// directory and its two exports, as the display driver would call them.
#pragma once

#include "handset_fixture.h"
#include "wiring/displayport.h"

#include "displayport/dp_controller.h"
#include "usbc/max77705.h"

#include "mm/phys_space.h"

#include <drm/drm_modes.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

struct drm_bridge;
struct e9820_dp;

namespace vesk::test {

// CEA 1920x1080 at 60 Hz, the mode the tests put on DP-1.
inline struct drm_display_mode mode_1080p60()
{
	struct drm_display_mode m = {};
	m.clock = 148500;
	m.hdisplay = 1920;
	m.hsync_start = 2008;
	m.hsync_end = 2052;
	m.htotal = 2200;
	m.vdisplay = 1080;
	m.vsync_start = 1084;
	m.vsync_end = 1089;
	m.vtotal = 1125;
	m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
	strcpy(m.name, "1920x1080");
	return m;
}

class EdgelinkRig : public HandsetTest {
protected:
	static constexpr const char *DEV = "edgelink 130b0000.displayport: ";
	static constexpr uint64_t DP = 0x130b0000;
	static constexpr uint64_t MS = 1'000'000;

	// Boots with the knobs, loads edgelink.
	void start(const std::vector<handset::KnobSetting> &knobs = {});
	void run_ms(uint64_t ms) { machine().run_for(ms * MS); }
	// The monitor on the USB-C port, and the port's interrupt handled.
	void plug(bool four_lane = false, bool flipped = false);
	void unplug();
	void set(const std::string &knob, const std::string &value);

	// debugfs "edgelink/NAME": the write's result (bytes or -errno).
	long debugfs_write(const std::string &name, const std::string &text);
	std::string debugfs_read(const std::string &name);

	struct e9820_dp *record();
	struct drm_bridge *bridge();
	int stream_on(const struct drm_display_mode *mode);
	void stream_off();

	uint32_t reg(uint32_t offset) { return dp->regs().value(offset); }
	// Writes to the controller from an access trace, as (offset, value).
	std::vector<std::pair<uint32_t, uint32_t>> dp_writes(const std::vector<IoTraceEntry> &trace) const;
	std::vector<IoTraceEntry> traced(const std::function<void()> &fn);

	hw::DpController *dp = nullptr;
	hw::DpPhy *phy = nullptr;
	hw::Max77705 *port = nullptr;
};

} // namespace vesk::test
