// The handset's board with its DECON0 and panel models, scanhost loaded as
// modprobe would, and a small DSI panel driver in place of the real one.
#pragma once

#include <drm/drm_mipi_dsi.h>

#include "machine.h"
#include "mm/phys_space.h"
#include "wiring/display.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// scanhost's export, looked up in the loaded module so a reload starts fresh.
int hold_frames(struct mipi_dsi_host *host, bool hold);

using Knobs = std::vector<std::pair<std::string, std::string>>;

class ScanhostRig : public ::testing::Test {
protected:
	static constexpr uint64_t DECON0 = 0x19030000, IDMA = 0x19070000, DSIM = 0x19080000;
	static constexpr const char *DEV = "scanhost 19030000.decon: ";

	// Loads the board, sets the bootloader's state through DECON0's knobs, boots.
	void boot(const Knobs &knobs = {}, const char *dtb = VESK_BOARD_DTB);
	int load(const std::string &args = "");
	void TearDown() override;

	void set(const std::string &knob, const std::string &value);
	// Log records, as their text stands.
	std::vector<std::string> log_lines() const;
	size_t log_count(const std::string &line) const;
	bool log_has(const std::string &line) const { return log_count(line) != 0; }
	// Writes into DECON0, GF0 or DSIM from an access trace, as "W4 0x19030070 = 0x00000011".
	static std::vector<std::string> display_writes(const std::vector<IoTraceEntry> &trace);
	struct device *decon_device();
	uint64_t now() const;

	// The test panel driver: binds to the panel's DSI device.
	void register_panel_driver();
	struct mipi_dsi_device *panel_dsi();

	handset::Machine m;
	handset::DisplayOutput *out = nullptr;
	bool panel_driver = false;
};

} // namespace vesk::test
