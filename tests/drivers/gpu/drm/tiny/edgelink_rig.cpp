/*
 * Test rig that boots the handset, looks up the DisplayPort controller, PHY and USB-C port models,
 * and loads edgelink. The start helper must run first: every other helper uses the model pointers
 * it fills in. Tests drive the driver through debugfs files via a user-space User, or through its
 * two exports found by symbol name. They read results back as register values or as traces of
 * controller writes.
 */
#include "edgelink_rig.h"

#include <linux/platform_device.h>

#include "fs/user.h"
#include "module/loader.h"

#include <dlfcn.h>
#include <fcntl.h>

namespace vesk::test {

namespace {

void *export_of(const char *mangled)
{
	// RTLD_NOLOAD only finds an edgelink that is already loaded and never loads it; the dlclose
	// then drops the reference this call took.
	void *h = dlopen((module_dir() + "/edgelink.ko").c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (!h) {
		ADD_FAILURE() << "edgelink is not loaded";
		return nullptr;
	}
	void *f = dlsym(h, mangled);
	dlclose(h);
	if (!f)
		ADD_FAILURE() << "edgelink exports no " << mangled;
	return f;
}

} // namespace

void EdgelinkRig::start(const std::vector<handset::KnobSetting> &knobs)
{
	boot(knobs);
	dp = handset::dp_controller(machine());
	phy = handset::dp_phy(machine());
	port = handset::usbc_port(machine());
	// A failed ASSERT here returns only from start, so callers carry on even if the models were
	// not found.
	ASSERT_TRUE(dp && phy && port);
	ASSERT_EQ(modprobe("edgelink"), 0);
	// dmesg is attached so a failed probe shows the driver's log.
	ASSERT_NE(record(), nullptr) << dmesg();
}

void EdgelinkRig::plug(bool four_lane, bool flipped)
{
	port->plug(four_lane, flipped);
	// Lets the simulated time run so the port's interrupt is handled before the test continues.
	run_ms(5);
}

void EdgelinkRig::unplug()
{
	port->unplug();
	run_ms(5);
}

void EdgelinkRig::set(const std::string &knob, const std::string &value)
{
	// An empty string from the knob table means the knob was accepted; anything else is printed as
	// the error.
	ASSERT_EQ(dp->knobs().set(knob, value), "") << knob;
}

long EdgelinkRig::debugfs_write(const std::string &name, const std::string &text)
{
	User u;
	int fd = u.open("/sys/kernel/debug/edgelink/" + name, O_WRONLY);
	// A failed open returns its -errno directly, so callers see open and write errors in the same
	// return value.
	if (fd < 0)
		return fd;
	long ret = u.write(fd, text);
	u.close(fd);
	return ret;
}

std::string EdgelinkRig::debugfs_read(const std::string &name)
{
	return User().read_file("/sys/kernel/debug/edgelink/" + name);
}

struct e9820_dp *EdgelinkRig::record()
{
	// The lookup takes a device reference, which is dropped at once; nullptr means no such
	// platform device exists.
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "130b0000.displayport");
	if (!dev)
		return nullptr;
	put_device(dev);
	return static_cast<struct e9820_dp *>(dev_get_drvdata(dev));
}

struct drm_bridge *EdgelinkRig::bridge()
{
	/* the bridge is the record's first member */
	return reinterpret_cast<struct drm_bridge *>(record());
}

int EdgelinkRig::stream_on(const struct drm_display_mode *mode)
{
	using fn = int (*)(struct drm_bridge *, const struct drm_display_mode *);
	auto f = reinterpret_cast<fn>(export_of("_Z18edgelink_stream_onP10drm_bridgePK16drm_display_mode"));
	// -ENOENT stands in for a missing export, which export_of has already reported as a test
	// failure.
	return f ? f(bridge(), mode) : -ENOENT;
}

void EdgelinkRig::stream_off()
{
	using fn = void (*)(struct drm_bridge *);
	if (auto f = reinterpret_cast<fn>(export_of("_Z19edgelink_stream_offP10drm_bridge")))
		f(bridge());
}

std::vector<IoTraceEntry> EdgelinkRig::traced(const std::function<void()> &fn)
{
	phys().enable_trace(true);
	fn();
	// Tracing is switched off even when fn returns early through a failed ASSERT inside the
	// lambda.
	phys().enable_trace(false);
	return phys().take_trace();
}

std::vector<std::pair<uint32_t, uint32_t>> EdgelinkRig::dp_writes(const std::vector<IoTraceEntry> &trace) const
{
	std::vector<std::pair<uint32_t, uint32_t>> out;
	for (const auto &e : trace)
		if (e.op == IoOp::Write && e.phys >= DP && e.phys < DP + 0x10000)
			out.emplace_back(uint32_t(e.phys - DP), uint32_t(e.value));
	return out;
}

} // namespace vesk::test
