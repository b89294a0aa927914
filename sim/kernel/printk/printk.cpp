// The kernel log: records with a level and a virtual timestamp; a message
// without a final newline stays open for KERN_CONT text from the same task.
#include <linux/timekeeping.h>
#include <linux//kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "../core/kernel.h"
#include "../core/sched.h"
#include "log.h"
#include "vsprintf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace vesk {

namespace {
constexpr int default_message_loglevel = 4;
}

LogArea &log()
{
	return Kernel::get().area<LogArea>();
}

std::string LogArea::format(const LogRecord &r)
{
	char ts[32];
	snprintf(ts, sizeof(ts), "[%5llu.%06llu] ", (unsigned long long)(r.ts_ns / 1000000000ULL),
		 (unsigned long long)(r.ts_ns / 1000ULL % 1000000ULL));
	std::string out;
	size_t pos = 0;
	do {
		size_t nl = r.text.find('\n', pos);
		out += ts;
		out.append(r.text, pos, nl == std::string::npos ? std::string::npos : nl - pos);
		out += '\n';
		pos = nl == std::string::npos ? nl : nl + 1;
	} while (pos != std::string::npos);
	return out;
}

bool LogArea::has(const std::string &line) const
{
	for (const auto &r : records)
		if (r.text == line)
			return true;
	return false;
}

std::string LogArea::dmesg() const
{
	std::string out;
	for (const auto &r : records)
		out += format(r);
	return out;
}

void LogArea::emit(const LogRecord &r)
{
	if (!echo || r.level >= console_loglevel)
		return;
	std::string line = format(r);
	if (console)
		console(line);
	else
		fputs(line.c_str(), stderr);
}

void LogArea::close()
{
	if (echo_pending && !records.empty())
		emit(records.back());
	echo_pending = false;
	open = false;
	open_task = nullptr;
}

} // namespace vesk

int vprintk(const char *fmt, va_list args)
{
	int level = -1;
	bool cont = false;
	while (fmt[0] == '\001' && fmt[1]) {
		if (fmt[1] >= '0' && fmt[1] <= '7')
			level = fmt[1] - '0';
		else if (fmt[1] == 'c')
			cont = true;
		fmt += 2;
	}
	std::string text = vesk::kvasprintf(fmt, args);
	int len = (int)text.size();
	bool ends = !text.empty() && text.back() == '\n';
	if (ends)
		text.pop_back();

	auto &lg = vesk::log();
	const task_struct *self = vesk::sched().current();
	if (cont && lg.open && lg.open_task == self && !lg.records.empty()) {
		lg.records.back().text += text;
	} else {
		lg.close();
		if (lg.records.size() >= lg.capacity)
			lg.records.erase(lg.records.begin(), lg.records.begin() + (long)(lg.capacity / 2));
		lg.records.push_back({level < 0 ? vesk::default_message_loglevel : level, (uint64_t)ktime_get(),
				      std::move(text)});
		lg.open = true;
		lg.open_task = self;
		lg.echo_pending = true;
	}
	if (ends)
		lg.close();
	return len;
}

bool pr_flush(int timeout_ms, bool)
{
	if (timeout_ms)
		might_sleep();
	return true;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

