// The fixture of the unbind and probe-failure tables: where user space finds
// a driver and its device, and a booted handset with the driver's module in.
#pragma once

#include "fs/user.h"
#include "handset_fixture.h"
#include "module/loader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

// Where user space finds a driver and one of its devices in sysfs. Without
// a driver directory the module's init takes the device: loading it is the
// bind, unloading it the unbind.
struct Binding {
	const char *module;
	const char *driver; // /sys/bus/.../drivers/NAME, or nullptr
	const char *device;
	std::vector<vesk::handset::KnobSetting> knobs;
};

// The panel scanning out the boot picture is no part of these rows.
inline const std::vector<vesk::handset::KnobSetting> QUIET_PANEL = {{"decon0", "te_stops", "1"}};

inline const Binding MODEM = {"modemkeeper", "/sys/bus/platform/drivers/modemkeeper", "17b00000.modem",
			      QUIET_PANEL};

class DriverNodes : public HandsetTest {
protected:
	User user;

	void load(const Binding &b)
	{
		boot(b.knobs);
		ASSERT_EQ(vesk::modprobe(b.module), 0);
	}
	int unbind(const Binding &b)
	{
		if (!b.driver)
			return vesk::rmmod(b.module);
		return user.write_file(std::string(b.driver) + "/unbind", b.device);
	}
	int bind(const Binding &b)
	{
		if (!b.driver)
			return vesk::modprobe(b.module);
		return user.write_file(std::string(b.driver) + "/bind", b.device);
	}
	void run_ms(uint64_t ms) { machine().run_for(ms * 1000000); }
};

} // namespace vesk::test
