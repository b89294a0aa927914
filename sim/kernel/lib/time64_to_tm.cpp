// Broken-down UTC (or local, with an offset) time from seconds since the epoch.
#include <linux/time.h>

namespace {

bool leap(long long year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Floor division: times before 1970 count back from the day before the epoch.
long long floor_div(long long a, long long b)
{
	return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

} // namespace

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	long long secs = (long long)totalsecs + offset;
	long long days = floor_div(secs, 86400);
	long long rem = secs - days * 86400;

	result->tm_hour = int(rem / 3600);
	result->tm_min = int(rem % 3600 / 60);
	result->tm_sec = int(rem % 60);
	// 1970-01-01 was a Thursday.
	result->tm_wday = int(((days + 4) % 7 + 7) % 7);

	// Civil date from the day count, in 400-year eras that start on 1 March
	// so that the leap day ends each year.
	long long z = days + 719468;
	long long era = floor_div(z, 146097);
	long long doe = z - era * 146097;
	long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long long mp = (5 * doy + 2) / 153;
	long long mday = doy - (153 * mp + 2) / 5 + 1;
	long long mon = mp < 10 ? mp + 2 : mp - 10; // 0 = January
	long long year = yoe + era * 400 + (mon < 2);

	static const int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
	result->tm_mday = int(mday);
	result->tm_mon = int(mon);
	result->tm_year = int(year - 1900);
	result->tm_yday = before_month[mon] + int(mday) - 1 + (mon >= 2 && leap(year));
}
