// Every driver's user-visible nodes, taken away under their users: a call
// blocked in a process when the driver is unbound returns at once with the
// subsystem's error, close works, nothing is reported, and a rebind brings
// the node back working. And every probe failing at each allocation it
// makes, then binding again with nothing left behind.
#include <linux/errno.h>
#include <linux/kthread.h>

#include "core/sched.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "mm/failslab.h"
#include "module/loader.h"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::User;
using vesk::handset::KnobSetting;

// Where user space finds a driver and one of its devices in sysfs.
struct Binding {
	const char *module;
	const char *driver; // /sys/bus/.../drivers/NAME
	const char *device;
	std::vector<KnobSetting> knobs;
};

// The panel scanning out the boot picture is no part of these rows.
const std::vector<KnobSetting> QUIET_PANEL = {{"decon0", "te_stops", "1"}};

const Binding MODEM = {"modemkeeper", "/sys/bus/platform/drivers/modemkeeper", "17b00000.modem", QUIET_PANEL};

class DriverNodes : public vesk::test::HandsetTest {
protected:
	User user;

	void load(const Binding &b)
	{
		boot(b.knobs);
		ASSERT_EQ(vesk::modprobe(b.module), 0);
	}
	int unbind(const Binding &b) { return user.write_file(std::string(b.driver) + "/unbind", b.device); }
	int bind(const Binding &b) { return user.write_file(std::string(b.driver) + "/bind", b.device); }
	void run_ms(uint64_t ms) { machine().run_for(ms * 1000000); }
};

// A call a process makes on a node and blocks in.
struct MidCallCase {
	const char *name;
	Binding binding;
	const char *node;
	unsigned long ioctl_cmd; // the blocking call is this ioctl without argument; 0: a read
	long error;              // what it returns once the driver is gone
	// Files written before the call (what puts the node mid-operation).
	std::vector<std::pair<const char *, const char *>> setup;
	// A file the rebound driver answers a read of.
	const char *alive_file;
};

std::ostream &operator<<(std::ostream &os, const MidCallCase &c)
{
	return os << c.name;
}

constexpr unsigned long CP_BOOT_DONE = 0x6f23;
constexpr const char *MODEM_STATUS = "/sys/bus/platform/devices/17b00000.modem/status";

const MidCallCase MID_CALL_CASES[] = {
	{"ModemBootDoneWait", MODEM, "/dev/umts_boot0", CP_BOOT_DONE, -ENODEV, {}, MODEM_STATUS},
	{"ModemChannelRead", MODEM, "/dev/umts_ipc0", 0, -ENODEV, {}, MODEM_STATUS},
	{"ModemAtBridgeRead", MODEM, "/dev/umts_atbridge", 0, -ENODEV, {}, MODEM_STATUS},
	{"ModemRfsRead", MODEM, "/dev/umts_rfs0", 0, -ENODEV, {}, MODEM_STATUS},
};

class UnbindMidCall : public DriverNodes, public ::testing::WithParamInterface<MidCallCase> {};

struct Caller {
	User *user;
	const MidCallCase *c;
	int fd = -1;
	long ret = 1; // 1: still in the call
	uint64_t returned_ns = 0;
};

int blocked_call(void *data)
{
	auto *caller = static_cast<Caller *>(data);
	const MidCallCase &c = *caller->c;
	char buf[64];
	caller->ret = c.ioctl_cmd ? caller->user->ioctl(caller->fd, (unsigned)c.ioctl_cmd)
				  : caller->user->read(caller->fd, buf, sizeof(buf));
	caller->returned_ns = vesk::sched().now();
	return 0;
}

TEST_P(UnbindMidCall, TheCallEndsWithTheErrorAndARebindWorks)
{
	const MidCallCase &c = GetParam();
	load(c.binding);
	for (const auto &[path, value] : c.setup)
		ASSERT_EQ(user.write_file(path, value), 0) << path;
	Caller caller{&user, &c};
	caller.fd = user.open(c.node, O_RDWR);
	ASSERT_GE(caller.fd, 0);
	struct task_struct *process = kthread_run(blocked_call, &caller, "caller");
	run_ms(10);
	ASSERT_EQ(caller.ret, 1) << "the call did not block";

	uint64_t unbound_at = vesk::sched().now();
	ASSERT_EQ(unbind(c.binding), 0);
	run_ms(100);
	if (caller.ret == 1) {
		ADD_FAILURE() << "the call still blocks 100 ms after the unbind";
		vesk::sched().signal(process);
		run_ms(1);
	} else {
		EXPECT_EQ(caller.ret, c.error);
		EXPECT_LE(caller.returned_ns - unbound_at, 1000000u) << "the call took its time to end";
	}
	EXPECT_EQ(user.close(caller.fd), 0);

	ASSERT_EQ(bind(c.binding), 0);
	int fd = user.open(c.node, O_RDWR);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(user.close(fd), 0);
	EXPECT_NE(user.read_file(c.alive_file), "");
}

INSTANTIATE_TEST_SUITE_P(Handset, UnbindMidCall, ::testing::ValuesIn(MID_CALL_CASES),
			 [](const auto &info) { return std::string(info.param.name); });

// A driver whose probe allocates; the node its bound device shows.
struct ProbeCase {
	const char *name;
	Binding binding;
	const char *node;
};

std::ostream &operator<<(std::ostream &os, const ProbeCase &c)
{
	return os << c.name;
}

const ProbeCase PROBE_CASES[] = {
	{"Modemkeeper", MODEM, "/dev/umts_boot0"},
};

class ProbeFault : public DriverNodes, public ::testing::WithParamInterface<ProbeCase> {
protected:
	void TearDown() override
	{
		vesk::mm::set_failslab(nullptr);
		DriverNodes::TearDown();
	}
};

// Each allocation of the probe fails in turn: the bind fails (or the
// probe does without), and the next bind, with memory, works.
TEST_P(ProbeFault, EveryAllocationFailingThenABindThatWorks)
{
	const ProbeCase &c = GetParam();
	load(c.binding);
	ASSERT_TRUE(user.exists(c.node));
	ASSERT_EQ(unbind(c.binding), 0);
	std::string bind_path = std::string(c.binding.driver) + "/bind";
	int fd = user.open(bind_path, O_WRONLY);
	ASSERT_GE(fd, 0);
	size_t count = 0;
	vesk::mm::set_failslab([&count](size_t) {
		count++;
		return false;
	});
	ASSERT_EQ(user.write(fd, c.binding.device), (ssize_t)std::string(c.binding.device).size());
	vesk::mm::set_failslab(nullptr);
	user.close(fd);
	ASSERT_GT(count, 0u);
	ASSERT_EQ(unbind(c.binding), 0);

	for (size_t fail = 1; fail <= count; fail++) {
		SCOPED_TRACE("allocation " + std::to_string(fail) + " of " + std::to_string(count) + " fails");
		fd = user.open(bind_path, O_WRONLY);
		ASSERT_GE(fd, 0);
		size_t n = 0;
		vesk::mm::set_failslab([&n, fail](size_t) { return ++n == fail; });
		ssize_t ret = user.write(fd, c.binding.device);
		vesk::mm::set_failslab(nullptr);
		user.close(fd);
		if (ret >= 0) {
			EXPECT_TRUE(user.exists(c.node));
			ASSERT_EQ(unbind(c.binding), 0);
		} else {
			EXPECT_FALSE(user.exists(c.node));
		}
		ASSERT_EQ(bind(c.binding), 0);
		EXPECT_TRUE(user.exists(c.node));
		ASSERT_EQ(unbind(c.binding), 0);
		ASSERT_TRUE(machine().kernel().bugs().empty()) << vesk::describe(machine().kernel().bugs()[0]);
	}
	ASSERT_EQ(bind(c.binding), 0);
}

INSTANTIATE_TEST_SUITE_P(Handset, ProbeFault, ::testing::ValuesIn(PROBE_CASES),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
