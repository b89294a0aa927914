// Broken-down time.
#include <linux/time.h>

// Shifts by offset, then lets gmtime_r break the sum down as UTC.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	time_t t = (time_t)(totalsecs + offset);

	gmtime_r(&t, result);
}
