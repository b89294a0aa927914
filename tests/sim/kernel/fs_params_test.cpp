// Module parameters: the standard types' parsing and formatting, and their
// files under /sys/module/NAME/parameters.
#include <linux/moduleparam.h>
#include <asm/page.h>

#include "fs/params.h"
#include "fs/user.h"
#include "kernel_fixture.h"

#include <string>

namespace {

using vesk::test::KernelTest;

// Wide enough for every parameter type in the table. Each case zeroes it, so a failed set leaves
// the 0 (or false) that get then prints.
union Value {
	bool b;
	int i;
	unsigned int u;
	unsigned long long ull;
	unsigned char byte;
	short s;
	char *charp;
};

struct ParamCase {
	const struct kernel_param_ops *ops;
	const char *input;
	int result;
	const char *shown; // what get prints after the set
};

class Params : public KernelTest {
protected:
	vesk::User user;
};

TEST_F(Params, StandardTypesParseAndFormatAsTheKernelDoes)
{
	// Bool takes y/n, 1/0 and on/off; invbool stores false for "y" but get inverts it back to Y.
	// Integers detect their base, so 0x10 is 16 and 010 is 8, while 08 is a bad octal. One
	// trailing newline is accepted, but not two, and not a leading space. A value past the type's
	// range gives -ERANGE, such as 2147483648 for int.
	static const ParamCase cases[] = {
		{&param_ops_bool, "y", 0, "Y\n"},
		{&param_ops_bool, "N", 0, "N\n"},
		{&param_ops_bool, "1\n", 0, "Y\n"},
		{&param_ops_bool, "0", 0, "N\n"},
		{&param_ops_bool, "on", 0, "Y\n"},
		{&param_ops_bool, "off", 0, "N\n"},
		{&param_ops_bool, "maybe", -EINVAL, "N\n"},
		{&param_ops_bool, "", -EINVAL, "N\n"},
		{&param_ops_invbool, "y", 0, "Y\n"},
		{&param_ops_int, "-12", 0, "-12\n"},
		{&param_ops_int, "0x10", 0, "16\n"},
		{&param_ops_int, "010", 0, "8\n"},
		{&param_ops_int, "+5\n", 0, "5\n"},
		{&param_ops_int, "12abc", -EINVAL, "0\n"},
		{&param_ops_int, " 1", -EINVAL, "0\n"},
		{&param_ops_int, "1\n\n", -EINVAL, "0\n"},
		{&param_ops_int, "2147483648", -ERANGE, "0\n"},
		{&param_ops_int, "-2147483648", 0, "-2147483648\n"},
		{&param_ops_uint, "4294967295", 0, "4294967295\n"},
		{&param_ops_uint, "4294967296", -ERANGE, "0\n"},
		{&param_ops_uint, "-1", -EINVAL, "0\n"},
		{&param_ops_uint, "08", -EINVAL, "0\n"},
		{&param_ops_ullong, "18446744073709551615", 0, "18446744073709551615\n"},
		{&param_ops_byte, "255", 0, "255\n"},
		{&param_ops_byte, "256", -ERANGE, "0\n"},
		{&param_ops_short, "-32768", 0, "-32768\n"},
		{&param_ops_charp, "brcm/fw.bin", 0, "brcm/fw.bin\n"},
		{&param_ops_charp, "", 0, "\n"},
	};
	for (const auto &c : cases) {
		Value v = {};
		struct kernel_param kp = {.name = "p", .ops = c.ops, .perm = 0644, .arg = &v};
		// get runs after every set, even a failed one, to show that a failure leaves the zeroed
		// value untouched.
		EXPECT_EQ(c.ops->set(c.input, &kp), c.result) << "input '" << c.input << "'";
		char buf[PAGE_SIZE];
		int n = c.ops->get(buf, &kp);
		EXPECT_EQ(std::string(buf, (size_t)n), c.shown) << "input '" << c.input << "'";
		// Types that own memory, such as charp's copy of the string, provide free; the others
		// leave it null.
		if (c.ops->free)
			c.ops->free(&v);
	}
}

TEST_F(Params, InvertedBoolStoresTheOpposite)
{
	bool v = true;
	struct kernel_param kp = {.name = "p", .ops = &param_ops_invbool, .perm = 0644, .arg = &v};
	// invbool turns "y" into a stored false.
	ASSERT_EQ(param_set_invbool("y", &kp), 0);
	EXPECT_FALSE(v);
	// A bare flag on the command line means "set".
	bool flag = false;
	struct kernel_param bare = {.name = "p", .ops = &param_ops_bool, .perm = 0644, .arg = &flag};
	ASSERT_EQ(param_set_bool(nullptr, &bare), 0);
	EXPECT_TRUE(flag);
}

TEST_F(Params, StringParametersRefuseWhatDoesNotFit)
{
	char text[8] = "abc";
	// maxlen is sizeof(text), 8, which leaves room for 7 characters plus the terminator. That is
	// why the 8-character input is refused and the log says 7 chars.
	static const struct kparam_string kps = {sizeof(text), text};
	struct kernel_param kp = {.name = "model", .ops = &param_ops_string, .perm = 0644};
	kp.str = &kps;
	EXPECT_EQ(param_set_string("1234567", &kp), 0);
	EXPECT_STREQ(text, "1234567");
	EXPECT_EQ(param_set_string("12345678", &kp), -ENOSPC);
	EXPECT_TRUE(log_has("model: string doesn't fit in 7 chars."));
	EXPECT_STREQ(text, "1234567");
}

// Globals outlive a test, so the test that changes sleep_mhz restores it at the end.
unsigned int sleep_mhz = 421;
unsigned long nr_sleeps = 2, nr_failed = 1;

int stats_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%lu sleeps at low MIF, %lu failed\n", nr_sleeps, nr_failed);
}

// With no set, the stats file cannot be written, and a write gets -EACCES.
const struct kernel_param_ops stats_ops = {.get = stats_get};

TEST_F(Params, FilesFollowThePermissionsAndTheOperations)
{
	bool psr = true;
	// The entry with perm 0 gets no file, so readdir lists only two names.
	static const struct kernel_param params[] = {
		{.name = "sleep_mhz", .ops = &param_ops_uint, .perm = 0644, .arg = &sleep_mhz},
		{.name = "stats", .ops = &stats_ops, .perm = 0444, .arg = nullptr},
		{.name = "hidden", .ops = &param_ops_uint, .perm = 0, .arg = &sleep_mhz},
	};
	for (const auto &kp : params)
		ASSERT_EQ(vesk::params::add_file("busnap", &kp), 0);
	struct kernel_param psr_kp = {.name = "psr", .ops = &param_ops_bool, .perm = 0644, .arg = &psr};
	ASSERT_EQ(vesk::params::add_file("scanhost", &psr_kp), 0);

	EXPECT_EQ(user.readdir("/sys/module/busnap/parameters"), (std::vector<std::string>{"sleep_mhz", "stats"}));
	EXPECT_EQ(user.read_file("/sys/module/busnap/parameters/sleep_mhz"), "421\n");
	EXPECT_EQ(user.write_file("/sys/module/busnap/parameters/sleep_mhz", "0\n"), 0);
	EXPECT_EQ(sleep_mhz, 0u);
	// A failed parse leaves the stored value unchanged.
	EXPECT_EQ(user.write_file("/sys/module/busnap/parameters/sleep_mhz", "fast"), -EINVAL);
	EXPECT_EQ(sleep_mhz, 0u);
	EXPECT_EQ(user.read_file("/sys/module/busnap/parameters/stats"), "2 sleeps at low MIF, 1 failed\n");
	EXPECT_EQ(user.write_file("/sys/module/busnap/parameters/stats", "0"), -EACCES);

	EXPECT_EQ(user.write_file("/sys/module/scanhost/parameters/psr", "n\n"), 0);
	EXPECT_FALSE(psr);
	EXPECT_EQ(user.read_file("/sys/module/scanhost/parameters/psr"), "N\n");

	// Only busnap's directory goes; scanhost's parameter stays.
	vesk::params::remove_module("busnap");
	EXPECT_FALSE(user.exists("/sys/module/busnap"));
	EXPECT_TRUE(user.exists("/sys/module/scanhost/parameters/psr"));
	sleep_mhz = 421;
}

} // namespace
