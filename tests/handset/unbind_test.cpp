// Every driver's user-visible nodes, taken away under their users: a call
// blocked in a process when the driver is unbound returns at once with the
// subsystem's error, close works, nothing is reported, and a rebind brings
// the node back working.
#include <linux/errno.h>
#include <linux/kthread.h>

#include "core/sched.h"
#include "driver_nodes.h"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::User;
using vesk::test::Binding;
using vesk::test::DriverNodes;
using vesk::test::MODEM;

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

} // namespace
