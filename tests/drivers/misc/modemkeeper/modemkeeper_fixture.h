// The handset with the modem model, modemkeeper loaded by the tests, and the
// loader's view of it through umts_boot0.
#pragma once

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>

#include "boot.h"
#include "core/sched.h"
#include "kernel_fixture.h"
#include "machine.h"
#include "mm/phys_space.h"
#include "printk/dyndbg.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "mm/phys_space.h"
#include "modem/modem.h"
#include "module/loader.h"
#include "pmu/pmu.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace modemtest {

using vesk::User;
using vesk::hw::Modem;
using vesk::hw::Pmu;

constexpr unsigned CP_ON = 0x6f19, CP_RESET = 0x6f21, CP_BOOT_ON = 0x6f22, CP_BOOT_DONE = 0x6f23,
		   CP_STATE = 0x6f27, CP_DL_START = 0x6f28, CP_CHUNK = 0x6f40, CP_SECURITY = 0x6f53;
constexpr uint64_t MEM = 0xf2000000, MEM_SIZE = 0xb800000, SBD = 0xb200000;
constexpr const char *STATUS = "/sys/bus/platform/devices/17b00000.modem/status";
constexpr const char *PMU_NODE = "system-controller@15860000";
constexpr const char *MODEM_NODE = "modem@17b00000";

struct Chunk {
	uint64_t addr;
	uint32_t image_size, offset, unused[2], len;
} __attribute__((packed));

struct Security {
	uint32_t mode, p1, p2, unused;
};

class Modemkeeper : public vesk::test::HandsetTest {
protected:
	Modem *cp = nullptr;
	Pmu *pmu = nullptr;
	User user;
	int fd = -1;

	// The board and its models, the module not loaded yet.
	void power_up(const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		// The panel scanning out the boot picture is no part of these tests.
		std::vector<vesk::handset::KnobSetting> all = {{"decon0", "te_stops", "1"}};
		all.insert(all.end(), knobs.begin(), knobs.end());
		boot(all);
		cp = vesk::handset::modem(machine());
		pmu = dynamic_cast<Pmu *>(machine().model(PMU_NODE));
		ASSERT_NE(cp, nullptr);
		ASSERT_NE(pmu, nullptr);
	}
	void start(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		power_up(knobs);
		ASSERT_EQ(vesk::modprobe("modemkeeper", args), 0);
		fd = user.open("/dev/umts_boot0", O_RDWR);
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		if (fd >= 0)
			user.close(fd);
		HandsetTest::TearDown();
	}
	long ctl(unsigned cmd) { return user.ioctl(fd, cmd); }
	long security(uint32_t mode, uint32_t p1 = 0, uint32_t p2 = 0)
	{
		Security s{mode, p1, p2, 0};
		return user.ioctl(fd, CP_SECURITY, &s);
	}
	uint32_t mem32(uint64_t off)
	{
		uint32_t v = 0;
		std::memcpy(&v, vesk::phys().ram_ptr(MEM + off, 4), 4);
		return v;
	}
	void set_mem32(uint64_t off, uint32_t v) { std::memcpy(vesk::phys().ram_ptr(MEM + off, 4), &v, 4); }
	std::string status() { return user.read_file(STATUS); }
	void run_ms(uint64_t ms) { machine().run_for(ms * 1000000); }
	// Something the modem does `ms` from now.
	void modem_at(uint64_t ms, std::function<void()> fn)
	{
		vesk::sched().add_event(vesk::sched().now() + ms * 1000000, vesk::EventClass::Hardware, std::move(fn));
	}
	// How long a read of /sys/power/wakeup_count waited, in ms; a hold that
	// never ends is cut short by a signal after 10 s.
	uint64_t count_read_ms()
	{
		task_struct *self = vesk::sched().current();
		uint64_t watchdog = vesk::sched().add_event(vesk::sched().now() + 10000000000ull, vesk::EventClass::Hardware,
							    [self] { vesk::sched().signal(self); });
		uint64_t t0 = ktime_get();
		std::string count;
		EXPECT_EQ(user.read_file("/sys/power/wakeup_count", &count), 0) << "the system is still held";
		self->sigpending = false;
		vesk::sched().cancel_event(watchdog);
		return (ktime_get() - t0) / 1000000;
	}
	// Powered, granted and in the boot ROM with the boot rings set up.
	void to_booting()
	{
		ASSERT_EQ(ctl(CP_ON), 0);
		ASSERT_EQ(security(2), 0);
		ASSERT_EQ(ctl(CP_BOOT_ON), 0);
		ASSERT_EQ(ctl(CP_DL_START), 0);
	}
	// The modem's main firmware up to online.
	void to_online()
	{
		to_booting();
		cp->send_cmd(1);
		run_ms(1);
		cp->send_cmd(8);
		run_ms(1);
	}
	// The loader's way to online against the modem's own firmware: the boot
	// ROM's handshake, its start of the main firmware and the wait for it.
	void boot_firmware()
	{
		to_booting();
		char b[64];
		for (const std::string word : {"HELO", "BOOT"}) {
			ASSERT_EQ(user.write(fd, word.data(), word.size()), (long)word.size());
			long n = user.read(fd, b, sizeof(b));
			ASSERT_GE(n, 4) << word;
			ASSERT_EQ(std::string(b, 4), word);
		}
		ASSERT_EQ(ctl(CP_BOOT_DONE), 0);
		ASSERT_EQ(cp->stage(), 2);
	}
	// The modem's side of a downlink batch: its doorbell, and the pass it causes.
	void doorbell()
	{
		cp->doorbell();
		run_ms(1);
	}
	// The modem crashes, starts its IPC again and says it has started.
	void crash_and_restart()
	{
		for (uint32_t cmd : {7u, 1u, 8u}) {
			cp->send_cmd(cmd);
			run_ms(1);
		}
	}
	// A status field by name ("rx", "dropped" ...).
	long status_field(const std::string &name)
	{
		std::string s = status(), key = " " + name + " ";
		auto at = s.find(key);
		return at == std::string::npos ? -1 : std::stol(s.substr(at + key.size()));
	}
};

} // namespace modemtest
