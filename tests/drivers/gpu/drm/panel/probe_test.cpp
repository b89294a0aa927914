// frontpane binding to the panel the bootloader left on: what probe sends,
// what it publishes, how a failed probe leaves nothing behind, and unbind.
#include "frontpane_rig.h"

#include <drm/drm_uapi.h>
#include <linux/backlight.h>

#include "module/images.h"
#include "module/loader.h"

namespace vesk::test {
namespace {

using Probe = FrontpaneRig;

TEST_F(Probe, LoadsForThePanelCompatible)
{
	auto mods = modules_for_compatible("samsung,s6e3fa7-ketrel0");
	EXPECT_EQ(mods, std::vector<std::string>{"frontpane"});
	start();
	const ModuleImage *img = find_image("frontpane");
	ASSERT_NE(img, nullptr);
	EXPECT_EQ(img->license, "GPL");
	EXPECT_NE(img->description.find("S6E3FA7"), std::string::npos);
	EXPECT_EQ(img->firmware, std::vector<std::string>{"samsung/s6e3fa7-ketrel0-aod-hands.bin"});
	EXPECT_TRUE(module_loaded("scanhost"));
}

TEST_F(Probe, AppliesTheBrightnessThenWritesTheMdnieTables)
{
	start();
	ASSERT_TRUE(bound());
	// The attach built the card, whose console lit the panel: prepare and
	// enable sent nothing after the handover, the backlight core enabled with
	// the panel put the brightness through; then probe applied it itself.
	EXPECT_EQ(take_commands(), aor_block(127) + aor_block(127) + mdnie_block());
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DSI-1/dpms"), "On\n");
	EXPECT_EQ(ddi().aor(), 1145);
	EXPECT_EQ(ddi().mdnie_writes(), 3u);
	// The bootloader's state stays: awake, display on, tear on.
	EXPECT_FALSE(ddi().asleep());
	EXPECT_TRUE(ddi().display_on());
	EXPECT_TRUE(ddi().tear_on());

	struct mipi_dsi_device *dsi = panel_dsi();
	EXPECT_EQ(dsi->lanes, 4u);
	EXPECT_EQ(dsi->format, MIPI_DSI_FMT_RGB888);
	EXPECT_EQ(dsi->mode_flags, MIPI_DSI_CLOCK_NON_CONTINUOUS);
	ASSERT_NE(panel(), nullptr);
	EXPECT_EQ(panel()->connector_type, DRM_MODE_CONNECTOR_DSI);
	EXPECT_NE(panel()->backlight, nullptr);
}

TEST_F(Probe, PublishesTheBacklightAndThePanelAttributes)
{
	start();
	std::string bl = backlight_dir();
	EXPECT_EQ(user.read_file(bl + "/brightness"), "127\n");
	EXPECT_EQ(user.read_file(bl + "/max_brightness"), "255\n");
	EXPECT_EQ(user.read_file(bl + "/bl_power"), "0\n");
	EXPECT_EQ(user.read_file(bl + "/type"), "raw\n");
	EXPECT_EQ(user.read_file(bl + "/scale"), "linear\n");
	EXPECT_EQ(user.read_file(attr_path("lpm")), "0\n");
	EXPECT_EQ(user.read_file(attr_path("self_clock")), "off\n");
	// no clock runs yet: stopping it sends nothing
	take_commands();
	EXPECT_EQ(user.write_file(attr_path("self_clock"), "off"), 0);
	EXPECT_TRUE(take_commands().empty());
}

TEST_F(Probe, FailedMdnieWriteOnlyWarns)
{
	start_host();
	dsi_stuck(true);
	ASSERT_EQ(load_panel(), 0);
	EXPECT_TRUE(bound());
	EXPECT_TRUE(log_has(std::string(PREFIX) + "mDNIe tables not written: -110"));
	EXPECT_TRUE(take_commands().empty());
	EXPECT_EQ(ddi().mdnie_writes(), 0u);
	// The link recovers; the panel works on.
	dsi_stuck(false);
	EXPECT_EQ(user.write_file(backlight_dir() + "/brightness", "255"), 0);
	EXPECT_EQ(take_commands(), aor_block(255));
}

int no_update(struct backlight_device *)
{
	return 0;
}
const struct backlight_ops no_ops = {.update_status = no_update};

TEST_F(Probe, BacklightRegistrationFailureUnwinds)
{
	start_host();
	// Another backlight already holds the name.
	struct backlight_properties props = {.max_brightness = 1, .type = BACKLIGHT_RAW};
	struct backlight_device *other = backlight_device_register(DSI_DEV, nullptr, nullptr, &no_ops, &props);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_EQ(load_panel(), 0);
	EXPECT_FALSE(bound());
	EXPECT_TRUE(log_has(std::string(PREFIX) + "error -EEXIST: failed to register backlight"));
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	EXPECT_EQ(panel(), nullptr);
	EXPECT_TRUE(take_commands().empty());
	EXPECT_FALSE(user.exists(attr_path("lpm")));
	backlight_device_unregister(other);

	// With the name free the panel binds.
	ASSERT_EQ(bind(), 0);
	EXPECT_TRUE(bound());
	EXPECT_EQ(take_commands(), aor_block(127) + aor_block(127) + mdnie_block());
}

TEST_F(Probe, UnbindRemovesThePanelAndItsFiles)
{
	start();
	take_commands();
	ASSERT_EQ(unbind(), 0);
	EXPECT_FALSE(bound());
	EXPECT_EQ(panel(), nullptr);
	EXPECT_FALSE(user.exists(backlight_dir()));
	EXPECT_FALSE(user.exists(attr_path("lpm")));
	EXPECT_FALSE(user.exists(attr_path("self_clock")));
	// The detach shut the card's output down: the panel went dark and to sleep.
	EXPECT_EQ(take_commands(), aor_block(0) + disable_block() + unprepare_block());
	EXPECT_FALSE(ddi().display_on());
	EXPECT_TRUE(ddi().asleep());
	EXPECT_FALSE(user.exists("/dev/dri/card0"));
}

TEST_F(Probe, RebindIsRefusedByTheHostAndUnwinds)
{
	start();
	ASSERT_EQ(unbind(), 0);
	take_commands();
	// scanhost builds its card once per binding: a second attach is refused.
	EXPECT_LT(bind(), 0);
	EXPECT_FALSE(bound());
	EXPECT_TRUE(log_has(std::string(PREFIX) + "error -EBUSY: failed to attach to DSI host"));
	EXPECT_EQ(panel(), nullptr);
	EXPECT_FALSE(user.exists(backlight_dir()));
	EXPECT_TRUE(take_commands().empty());
}

// A reloaded host takes the handover on the registers alone; the panel the
// unload put to sleep sends no TE, so no frame starts until it is woken.
TEST_F(Probe, UnloadLeavesThePanelAsleepAndTheHostReloads)
{
	start();
	ASSERT_EQ(rmmod("frontpane"), 0);
	EXPECT_TRUE(ddi().asleep());
	ASSERT_EQ(rmmod("scanhost"), 0);
	EXPECT_FALSE(user.exists(backlight_dir()));
	load_host();
	EXPECT_TRUE(user.exists("/sys/bus/mipi-dsi/devices/19030000.decon.0"));
	EXPECT_FALSE(user.exists("/dev/dri/card0"));
}

} // namespace
} // namespace vesk::test
