// Minimal kernel log; the printk area grows it.
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/jiffies.h>

#include "../core/kernel.h"
#include "../core/sched.h"
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vesk {
LogArea &log()
{
	return Kernel::get().area<LogArea>();
}

std::string LogArea::dmesg() const
{
	std::string out;
	char ts[32];
	for (const auto &r : records) {
		snprintf(ts, sizeof(ts), "[%5llu.%06llu] ", (unsigned long long)(r.ts_ns / 1000000000ULL),
			 (unsigned long long)(r.ts_ns / 1000ULL % 1000000ULL));
		out += ts;
		out += r.text;
		out += '\n';
	}
	return out;
}
} // namespace vesk

int vprintk(const char *fmt, va_list args)
{
	int level = 4;
	if (fmt[0] == '\001' && fmt[1]) {
		level = fmt[1] == 'c' ? -1 : fmt[1] - '0';
		fmt += 2;
	}
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	std::string text(buf, n < 0 ? 0 : (size_t)std::min(n, (int)sizeof(buf) - 1));
	auto &lg = vesk::log();
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	if (level < 0 && !lg.records.empty()) {
		lg.records.back().text += text;
	} else {
		lg.records.push_back({level < 0 ? 4 : level, vesk::sched().now(), text});
		if (lg.echo)
			fprintf(stderr, "%s\n", text.c_str());
	}
	return n;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

bool __dynamic_debug_enabled(struct _ddebug *desc)
{
	return desc->enabled;
}

int ___ratelimit(struct ratelimit_state *rs, const char *)
{
	if (!rs->interval)
		return 1;
	unsigned long now = jiffies;
	if (!rs->started) {
		rs->started = true;
		rs->begin = now;
	}
	if (time_is_before_jiffies(rs->begin + rs->interval)) {
		rs->begin = now;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		return 1;
	}
	rs->missed++;
	return 0;
}
