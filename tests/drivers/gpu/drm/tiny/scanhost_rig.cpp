/*
 * Implements ScanhostRig: boot loads the board tree, finds DECON0's DisplayOutput model, sets the
 * knobs that stand for the bootloader's state and boots, and load runs modprobe for scanhost. A
 * small DSI driver matching the panel's compatible binds to the device scanhost's host creates,
 * records it for panel_dsi and shows its lane count in sysfs. TearDown unregisters that driver,
 * unloads scanhost, turns kernel bug reports and model checker violations into failures and prints
 * the kernel log when the test failed. hold_frames reaches scanhost's export through the dynamic
 * loader.
 */
#include "scanhost_rig.h"

#include <linux/platform_device.h>

#include "exynos9820_decon.h"

#include "core/sched.h"
#include "module/loader.h"
#include "printk/log.h"

#include <cstdio>

#include <dlfcn.h>

namespace vesk::test {

namespace {

// Set by probe and cleared by remove, so it is null whenever no panel is bound.
struct mipi_dsi_device *bound_panel;

ssize_t lanes_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_mipi_dsi_device(dev)->lanes);
}
struct device_attribute dev_attr_lanes = __ATTR(lanes, 0444, lanes_show, nullptr);
struct attribute *panel_attrs[] = {&dev_attr_lanes.attr, nullptr};
const struct attribute_group panel_group = {.attrs = panel_attrs};
const struct attribute_group *panel_groups[] = {&panel_group, nullptr};

int test_panel_probe(struct mipi_dsi_device *dsi)
{
	// The lane count and pixel format the panel asks of the host; lanes_show reports the 4.
	dsi->lanes = 4;
	dsi->format = MIPI_DSI_FMT_RGB888;
	bound_panel = dsi;
	return 0;
}

void test_panel_remove(struct mipi_dsi_device *)
{
	bound_panel = nullptr;
}

const struct of_device_id test_panel_of_match[] = {{.compatible = "samsung,s6e3fa7-ketrel0"}, {}};

struct mipi_dsi_driver test_panel_driver = {
	.driver = {.name = "test-panel", .of_match_table = test_panel_of_match, .dev_groups = panel_groups},
	.probe = test_panel_probe,
	.remove = test_panel_remove,
};

} // namespace

// The test is no module: it looks scanhost's export up in the loaded
// object. A lookup from the program itself (RTLD_DEFAULT) would pin the
// object, and the next load would not start from fresh data.
int hold_frames(struct mipi_dsi_host *host, bool hold)
{
	using fn = decltype(&exynos9820_decon_hold_frames);
	// RTLD_NOLOAD hands back a handle only if the object is already loaded and never loads it.
	void *h = dlopen((module_dir() + "/scanhost.ko").c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (!h) {
		ADD_FAILURE() << "scanhost is not loaded";
		return -ENOENT;
	}
	// The export is a C++ function, so it is looked up under its mangled name for (mipi_dsi_host
	// *, bool).
	auto f = reinterpret_cast<fn>(dlsym(h, "_Z28exynos9820_decon_hold_framesP13mipi_dsi_hostb"));
	// Closing drops only the reference dlopen just took; while scanhost is loaded the loader's own
	// handle keeps f mapped.
	dlclose(h);
	if (!f) {
		ADD_FAILURE() << "scanhost exports no exynos9820_decon_hold_frames";
		return -ENOENT;
	}
	return f(host, hold);
}

void ScanhostRig::boot(const Knobs &knobs, const char *dtb)
{
	std::string err;
	// An ASSERT here returns from boot only; the calling test goes on.
	ASSERT_TRUE(m.load_board(dtb, err)) << err;
	out = dynamic_cast<handset::DisplayOutput *>(m.model("decon0"));
	ASSERT_NE(out, nullptr);
	// Set before m.boot so the state is in place when the machine starts.
	for (const auto &[k, v] : knobs)
		set(k, v);
	ASSERT_EQ(m.boot(), 0);
}

void ScanhostRig::set(const std::string &knob, const std::string &value)
{
	ASSERT_EQ(m.set_knob({"decon0", knob, value}), "") << knob;
}

int ScanhostRig::load(const std::string &args)
{
	return modprobe("scanhost", args);
}

void ScanhostRig::TearDown()
{
	if (panel_driver)
		mipi_dsi_driver_unregister(&test_panel_driver);
	if (module_loaded("scanhost")) {
		EXPECT_EQ(rmmod("scanhost"), 0);
	}
	for (const auto &b : m.kernel().bugs())
		ADD_FAILURE() << "kernel reported " << b.kind << ": " << b.text;
	for (const auto &v : m.checker().take())
		ADD_FAILURE() << v.model << ": " << v.text;
	if (HasFailure())
		std::fprintf(stderr, "--- kernel log ---\n%s", log().dmesg().c_str());
	// Unloading the modules and freeing the machine is checked too.
	m.kernel().report_hook = [](const BugReport &b) {
		ADD_FAILURE() << "kernel reported at teardown " << b.kind << ": " << b.text;
	};
}

std::vector<std::string> ScanhostRig::log_lines() const
{
	std::vector<std::string> lines;
	for (const auto &r : log().records)
		lines.push_back(r.text);
	return lines;
}

size_t ScanhostRig::log_count(const std::string &line) const
{
	size_t n = 0;
	for (const auto &r : log().records)
		n += r.text == line;
	return n;
}

std::vector<std::string> ScanhostRig::display_writes(const std::vector<IoTraceEntry> &trace)
{
	std::vector<std::string> w;
	for (const auto &e : trace) {
		// DECON0 spans 64 KiB, GF0 and DSIM 4 KiB each.
		bool ours = (e.phys >= DECON0 && e.phys < DECON0 + 0x10000) || (e.phys >= IDMA && e.phys < IDMA + 0x1000) ||
			    (e.phys >= DSIM && e.phys < DSIM + 0x1000);
		if (e.op == IoOp::Write && ours)
			w.push_back(describe(e).substr(0, 27));
	}
	return w;
}

struct device *ScanhostRig::decon_device()
{
	// The lookup takes a reference, dropped at once so callers keep nothing to release; the
	// pointer stays usable while the platform device exists.
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "19030000.decon");
	if (dev)
		put_device(dev);
	return dev;
}

uint64_t ScanhostRig::now() const
{
	return sched().now();
}

void ScanhostRig::register_panel_driver()
{
	ASSERT_EQ(mipi_dsi_driver_register_full(&test_panel_driver, nullptr), 0);
	panel_driver = true;
}

struct mipi_dsi_device *ScanhostRig::panel_dsi()
{
	return bound_panel;
}

} // namespace vesk::test
