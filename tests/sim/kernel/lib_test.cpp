// Library helpers the modules parse and print with: sscanf as the kernel
// scans, sizes with suffixes, broken-down time, and the coarse boot-time clock.
#include <linux/kernel.h>
#include <linux/time.h>
#include <linux/timekeeping.h>

#include "case_name.h"
#include "core/sched.h"
#include "kernel_fixture.h"

#include <string>

namespace {

using vesk::test::KernelTest;

struct ScanCase {
	const char *text;
	int converted;
	unsigned int x, y;
	int tz;
	unsigned int h; // preset to 24
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
	*os << '"' << c.text << '"';
}

class Sscanf : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Sscanf, ConvertsUntilTheFirstMismatch)
{
	const ScanCase &c = GetParam();
	unsigned int x = 7, y = 7, h = 24;
	int tz = 7;
	EXPECT_EQ(sscanf(c.text, "analog %u %u %d %u", &x, &y, &tz, &h), c.converted) << c.text;
	EXPECT_EQ(x, c.x);
	EXPECT_EQ(y, c.y);
	EXPECT_EQ(tz, c.tz);
	EXPECT_EQ(h, c.h);
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, Sscanf,
	::testing::Values(ScanCase{"analog 540 1140 3600", 3, 540, 1140, 3600, 24},
			  ScanCase{"analog 540 1140 -18000 12\n", 4, 540, 1140, -18000, 12},
			  // white space in the format takes any run of it, or none
			  ScanCase{"analog   1\t2 \n 3   4", 4, 1, 2, 3, 4},
			  ScanCase{"analog1 2 3", 3, 1, 2, 3, 24},
			  // number conversions skip white space first, then need a digit
			  ScanCase{"analog 1 -2 3", 1, 1, 7, 7, 24},
			  ScanCase{"analog 1 2 - 3", 2, 1, 2, 7, 24},
			  ScanCase{"analog 1 2 +3", 2, 1, 2, 7, 24},
			  ScanCase{"analog 1 2 3x 4", 3, 1, 2, 3, 24},
			  ScanCase{"digital 1 2 3", 0, 7, 7, 7, 24}, ScanCase{"", 0, 7, 7, 7, 24},
			  ScanCase{"analog", 0, 7, 7, 7, 24},
			  // text after the last conversion is not looked at
			  ScanCase{"analog 1 2 3 24 and more", 4, 1, 2, 3, 24},
			  // values wrap to the destination's width, as the kernel stores them
			  ScanCase{"analog 4294967297 0 -2147483649", 3, 1, 0, 2147483647, 24}),
	[](const auto &i) { return vesk::test::case_name(i.param.text); });

struct MemparseCase {
	const char *text;
	unsigned long long value;
	size_t stop; // characters parsed
};

class Memparse : public ::testing::TestWithParam<MemparseCase> {};

TEST_P(Memparse, ScalesBySuffixAndStopsAfterIt)
{
	const MemparseCase &c = GetParam();
	char *end = nullptr;
	EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
	EXPECT_EQ((size_t)(end - c.text), c.stop) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, Memparse,
	::testing::Values(MemparseCase{"16M", 16ull << 20, 3}, MemparseCase{"8192k", 8ull << 20, 5},
			  MemparseCase{"2G", 2ull << 30, 2}, MemparseCase{"1T", 1ull << 40, 2},
			  MemparseCase{"1p", 1ull << 50, 2}, MemparseCase{"1E", 1ull << 60, 2},
			  MemparseCase{"4096", 4096, 4}, MemparseCase{"0x1000K", 0x1000ull << 10, 7},
			  MemparseCase{"010", 8, 3},
			  // an unknown suffix is left for the caller; no digits parse nothing
			  MemparseCase{"12Q", 12, 2}, MemparseCase{"M", 0, 0}, MemparseCase{"", 0, 0},
			  MemparseCase{"5M,rest", 5ull << 20, 2}),
	[](const auto &i) { return vesk::test::case_name(i.param.text); });

TEST(SscanfText, LiteralsAndPercentMustMatchExactly)
{
	unsigned int a = 0, b = 0;
	EXPECT_EQ(sscanf("50%:7", "%u%%:%u", &a, &b), 2);
	EXPECT_EQ(a, 50u);
	EXPECT_EQ(b, 7u);
	EXPECT_EQ(sscanf("50%7", "%u%%:%u", &a, &b), 1);
	int d = 0;
	EXPECT_EQ(sscanf("-0", "%d", &d), 1);
	EXPECT_EQ(d, 0);
}

struct TmCase {
	time64_t secs;
	int offset;
	long year; // since 1900
	int mon, mday, hour, min, sec, wday, yday;
};

void PrintTo(const TmCase &c, std::ostream *os)
{
	*os << c.secs << (c.offset < 0 ? " " : " +") << c.offset;
}

class Time64ToTm : public ::testing::TestWithParam<TmCase> {};

TEST_P(Time64ToTm, BreaksDownWithTheOffset)
{
	const TmCase &c = GetParam();
	struct tm t = {};
	time64_to_tm(c.secs, c.offset, &t);
	EXPECT_EQ(t.tm_year, c.year);
	EXPECT_EQ(t.tm_mon, c.mon);
	EXPECT_EQ(t.tm_mday, c.mday);
	EXPECT_EQ(t.tm_hour, c.hour);
	EXPECT_EQ(t.tm_min, c.min);
	EXPECT_EQ(t.tm_sec, c.sec);
	EXPECT_EQ(t.tm_wday, c.wday);
	EXPECT_EQ(t.tm_yday, c.yday);
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, Time64ToTm,
	::testing::Values(TmCase{0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
			  // 2027-01-01 00:00 UTC, a Friday; an hour east, and five hours west
			  TmCase{1798761600, 0, 127, 0, 1, 0, 0, 0, 5, 0},
			  TmCase{1798761600, 3600, 127, 0, 1, 1, 0, 0, 5, 0},
			  TmCase{1798761600, -18000, 126, 11, 31, 19, 0, 0, 4, 364},
			  // a leap day and the day after it
			  TmCase{951782400 + 45296, 0, 100, 1, 29, 12, 34, 56, 2, 59},
			  TmCase{951868800, 0, 100, 2, 1, 0, 0, 0, 3, 60},
			  // before the epoch
			  TmCase{-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
			  // 2100 is no leap year
			  TmCase{4107542400, 0, 200, 2, 1, 0, 0, 0, 1, 59}),
	[](const auto &i) { return vesk::test::case_name(std::to_string(i.param.secs) + "_tz" + std::to_string(i.param.offset)); });

using CoarseBootTime = KernelTest;

TEST_F(CoarseBootTime, StandsAtTheLastTickAndCountsSuspend)
{
	auto &s = vesk::sched();
	s.spin(1'234'567);
	ktime_t boot = ktime_get_boottime();
	EXPECT_EQ(ktime_get_coarse_boottime(), boot - boot % 1'000'000);
	EXPECT_LE(boot - ktime_get_coarse_boottime(), 1'000'000);

	ktime_t mono = ktime_get();
	s.set_suspended(true);
	s.spin(5'000'000'000ull);
	s.set_suspended(false);
	struct timespec64 ts;
	ktime_get_coarse_boottime_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, 5 + boot / 1'000'000'000);
	EXPECT_EQ(ts.tv_nsec % 1'000'000, 0);
	EXPECT_EQ(ktime_get(), mono) << "monotonic time stood still while suspended";
}

} // namespace
