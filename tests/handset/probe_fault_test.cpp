// Every probe failing at each allocation it makes, then binding again with
// nothing left behind.
#include "driver_nodes.h"
#include "mm/failslab.h"

#include <fcntl.h>

#include <string>

namespace {

using vesk::test::Binding;
using vesk::test::DriverNodes;
using vesk::test::MODEM;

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
