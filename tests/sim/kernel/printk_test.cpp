// The kernel log: printf extensions, records and dmesg, rate limits and
// dynamic debug, as drivers and tests see them.
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>

#include "kernel_fixture.h"
#include "printk/dyndbg.h"
#include "printk/log.h"
#include "printk/vsprintf.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using vesk::test::KernelTest;

// Varargs front end to kvasprintf for the table tests.
std::string fmt(const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	std::string s = vesk::kvasprintf(f, ap);
	va_end(ap);
	return s;
}

// Wraps the caller's format and arguments in a va_format, so %pV expands them inside another
// format. ap must stay live until fmt returns, so va_end comes after.
std::string nested(const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	struct va_format vaf = {f, &ap};
	std::string s = fmt("stuck: %pV!", &vaf);
	va_end(ap);
	return s;
}

// Declared only so the %pOF case can cast nullptr to a device_node pointer.
struct device_node;

TEST(Vsnprintf, KernelExtensionsPrintAsTheKernelDoes)
{
	phys_addr_t phys = 0x19050000;
	dma_addr_t bus = 0xf1000000;
	const unsigned char bytes[] = {0x01, 0xab, 0x00, 0xff};
	struct Case {
		const char *what;
		std::string got;
		const char *want;
	};
	// %pa and %pad take a pointer to the address, not the value. %ph with no width prints one
	// byte. A non-error pointer under %pe, and %pS, %ps, %p and %pK, all print as a hexadecimal
	// value.
	const Case cases[] = {
		{"%pa", fmt("%pa", &phys), "0x0000000019050000"},
		{"%pap", fmt("[%pap]", &phys), "[0x0000000019050000]"},
		{"%pad", fmt("%pad", &bus), "0x00000000f1000000"},
		{"%*ph", fmt("%*ph", 4, bytes), "01 ab 00 ff"},
		{"%*phN", fmt("%*phN", 4, bytes), "01ab00ff"},
		{"%*phC", fmt("%*phC", 4, bytes), "01:ab:00:ff"},
		{"%ph", fmt("%ph.", bytes), "01."},
		{"%pV", nested("%s %d", "fifo", 3), "stuck: fifo 3!"},
		{"%pe name", fmt("%pe", ERR_PTR(-ENODEV)), "-ENODEV"},
		{"%pe internal", fmt("%pe", ERR_PTR(-EPROBE_DEFER)), "-EPROBE_DEFER"},
		{"%pe unnamed", fmt("%pe", ERR_PTR(-4000)), "-4000"},
		{"%pe not an error", fmt("%pe", (void *)0x1234), "0000000000001234"},
		{"%pOF null", fmt("%pOF", (const device_node *)nullptr), "(null)"},
		{"%pS", fmt("%pS", (void *)0xffff800010001234), "0xffff800010001234"},
		{"%ps", fmt("%ps", (void *)0x42), "0x0000000000000042"},
		{"%px", fmt("%px", (void *)0xdead), "000000000000dead"},
		{"%pK", fmt("%pK", (void *)0xdead), "000000000000dead"},
		{"%p", fmt("%p", (void *)0xdead), "000000000000dead"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Vsnprintf, IntegerAndStringConversions)
{
	struct Case {
		std::string got;
		const char *want;
	};
	// %hhu of 257 gives 1 and %hd of 65535 gives -1, by truncation. %.0d of 0 prints nothing.
	const Case cases[] = {
		{fmt("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42), "   42|42   |00042|+42| 42"},
		{fmt("%d %i %u", -7, INT_MIN, 4000000000u), "-7 -2147483648 4000000000"},
		{fmt("%#x %#x %#X %#o %#o", 0, 255, 255, 8, 0), "0x0 0xff 0XFF 010 0"},
		{fmt("%08x %#010x %x", 0x113u, 0x113u, 0xffffffffu), "00000113 0x00000113 ffffffff"},
		{fmt("%lld %llu %lx", LLONG_MIN, ULLONG_MAX, 0x123456789abcUL),
		 "-9223372036854775808 18446744073709551615 123456789abc"},
		{fmt("%hhu %hd %zu %zd", 257, 65535, (size_t)9849600, (ssize_t)-1), "1 -1 9849600 -1"},
		{fmt("%.3d|%.0d|%3.1d", 7, 0, 5), "007||  5"},
		{fmt("%s|%.3s|%-6s|%6s|%s", "panel", "abcdef", "ab", "ab", (char *)nullptr),
		 "panel|abc|ab    |    ab|(null)"},
		{fmt("%c%c 100%%", 'o', 'k'), "ok 100%"},
		{fmt("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "xyz"), "   1|2  |xy"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(Vsnprintf, TruncatesButReportsTheFullLength)
{
	char buf[8];
	phys_addr_t phys = 0x130b0000;
	EXPECT_EQ(vesk::kasprintf("%d", 1), "1");
	// A buffer of 8 holds 7 characters plus the NUL, and 7 is what comes back; with size 0 nothing
	// is written and 0 is returned.
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "at %pa", &phys), 7);
	EXPECT_STREQ(buf, "at 0x00");
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%*ph", 2, "\x12\x34"), 5);
	EXPECT_STREQ(buf, "12 34");
	EXPECT_EQ(scnprintf(buf, 0, "abc"), 0);
}

class Printk : public KernelTest {
protected:
	// Records of the running test's log.
	std::vector<vesk::LogRecord> &records() { return vesk::log().records; }
};

TEST_F(Printk, RecordsCarryLevelTimeAndTextAndPrintAsDmesg)
{
	// Sets the first record's stamp to 1.234000; the udelay(7) moves the later ones to 1.234007.
	msleep(1234);
	pr_info("busnap: MIF %lu MHz awake, %u MHz asleep\n", 2093UL, 421u);
	udelay(7);
	printk("no level\n");
	pr_err("two\nlines\n");
	// A two-line pr_err stays one record, and a bare printk gets level 4. dmesg prints each line
	// with its record's stamp.
	ASSERT_EQ(records().size(), 3u);
	EXPECT_EQ(records()[0].level, 6);
	EXPECT_EQ(records()[1].level, 4);
	EXPECT_EQ(records()[2].level, 3);
	EXPECT_EQ(dmesg(), "[    1.234000] busnap: MIF 2093 MHz awake, 421 MHz asleep\n"
			   "[    1.234007] no level\n"
			   "[    1.234007] two\n"
			   "[    1.234007] lines\n");
}

TEST_F(Printk, ContinuationsJoinTheOpenLineOfTheSameTask)
{
	pr_info("regs:");
	pr_cont(" %08x", 0x113u);
	pr_cont(" %08x\n", 0x1u);
	// After a newline no line is open, so this starts its own record. Records keep their text
	// without the trailing newline.
	pr_cont("orphan\n"); // nothing open: a line of its own
	pr_info("open");
	// Another task's pr_cont does not join this task's open line. Once it has printed, this task's
	// " closed" is a record of its own too.
	kthread_run(
		[](void *) {
			pr_cont(" from another task\n");
			return 0;
		},
		nullptr, "other");
	msleep(1);
	pr_cont(" closed\n");
	std::vector<std::string> texts;
	for (const auto &r : records())
		texts.push_back(r.text);
	EXPECT_EQ(texts, (std::vector<std::string>{"regs: 00000113 00000001", "orphan", "open",
						   " from another task", " closed"}));
}

TEST_F(Printk, ConsoleEchoesLinesBelowTheConsoleLevel)
{
	auto &lg = vesk::log();
	std::string console;
	lg.echo = true;
	lg.console = [&](std::string_view line) { console += line; };
	// Only levels below 4 reach the console, so err shows and warn does not.
	lg.console_loglevel = 4;
	pr_err("shown\n");
	pr_warn("hidden\n");
	pr_err("built ");
	// A line without a newline is not echoed until pr_cont completes it.
	EXPECT_EQ(console, "[    0.000000] shown\n");
	pr_cont("in parts\n");
	EXPECT_EQ(console, "[    0.000000] shown\n[    0.000000] built in parts\n");
}

// The suppression message names this function.
int limited_source(struct ratelimit_state *rs)
{
	return __ratelimit(rs);
}

TEST_F(Printk, RatelimitAllowsABurstPerIntervalAndReportsTheSuppressed)
{
	// Trace: 15 calls give 10 passes. At 5000 ms it is the same window, so the sixth miss follows.
	// At 5001 ms a new window opens, the call passes, and one warning reports the 6 misses.
	DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	int passed = 0;
	for (int i = 0; i < 15; i++)
		passed += limited_source(&rs);
	EXPECT_EQ(passed, 10);
	msleep(5000); // still the same window
	EXPECT_EQ(limited_source(&rs), 0);
	EXPECT_TRUE(records().empty());
	msleep(1);
	EXPECT_EQ(limited_source(&rs), 1);
	ASSERT_EQ(records().size(), 1u);
	EXPECT_EQ(records()[0].text, "limited_source: 6 callbacks suppressed");
	EXPECT_EQ(records()[0].level, 4);
	// A window without misses ends silently.
	msleep(5001);
	EXPECT_EQ(limited_source(&rs), 1);
	EXPECT_EQ(records().size(), 1u);

	struct ratelimit_state off;
	// An interval of 0 turns limiting off, so every call passes.
	ratelimit_state_init(&off, 0, 0);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(limited_source(&off), 1);
}

TEST_F(Printk, DefaultRateLimitIsTenIn5Seconds)
{
	// Twelve calls inside one default window leave ten records.
	for (int i = 0; i < 12; i++)
		pr_warn_ratelimited("link errors %s\n", "at a frame start");
	EXPECT_EQ(records().size(), 10u);
}

TEST_F(Printk, DynamicDebugIsSwitchedPerModuleAndPerSite)
{
	static struct _ddebug panel_a = {"frontpane", "f", "drivers/gpu/drm/panel/frontpane.c", "a", 40, 0, false};
	static struct _ddebug panel_b = {"frontpane", "f", "drivers/gpu/drm/panel/frontpane.c", "b", 90, 0, false};
	static struct _ddebug hub = {"motionhub", "f", "drivers/iio/motionhub.c", "c", 40, 0, false};
	auto state = [&] {
		return std::vector<bool>{__dynamic_debug_enabled(&panel_a), __dynamic_debug_enabled(&panel_b),
					 __dynamic_debug_enabled(&hub)};
	};
	EXPECT_EQ(state(), (std::vector<bool>{false, false, false}));
	vesk::dyndbg_enable_module("frontpane", true);
	EXPECT_EQ(state(), (std::vector<bool>{true, true, false}));
	vesk::dyndbg_enable_site("panel/frontpane.c", 90, false);
	EXPECT_EQ(state(), (std::vector<bool>{true, false, false}));
	vesk::dyndbg_enable_site("motionhub.c", 0, true);
	vesk::dyndbg_enable_site("hub.c", 0, true); // not a whole file name: matches nothing
	EXPECT_EQ(state(), (std::vector<bool>{true, false, true}));

	pr_debug("quiet %d\n", 1);
	// Enables this test file's own pr_debug sites; the "quiet" line printed before this stays
	// absent.
	vesk::dyndbg_enable_module(KBUILD_MODNAME, true);
	pr_debug("loud %d\n", 2);
	EXPECT_EQ(dmesg(), "[    0.000000] loud 2\n");

	// A new machine starts with everything off again.
	reboot({});
	EXPECT_EQ(state(), (std::vector<bool>{false, false, false}));
}

} // namespace
