/*
 * Keeps the daemon's log lines in arrival order behind one mutex, and add() and end() signal a
 * condition variable so the waiting methods wake up and scan again. Indexes are positions in
 * lines_, which only grows, so a caller can pass an earlier result plus one, or a lines().size()
 * taken beforehand, as from.
 */
#include "log_store.h"

void LogStore::add(LogLine line)
{
	std::lock_guard lock(mu_);
	lines_.push_back(std::move(line));
	cv_.notify_all();
}

void LogStore::end()
{
	std::lock_guard lock(mu_);
	eof_ = true;
	cv_.notify_all();
}

bool LogStore::wait_eof(std::chrono::milliseconds limit)
{
	std::unique_lock lock(mu_);
	return cv_.wait_for(lock, limit, [&] { return eof_; });
}

std::vector<LogLine> LogStore::lines()
{
	std::lock_guard lock(mu_);
	return lines_;
}

int LogStore::wait_match(const std::function<bool(const LogLine &)> &m, size_t from,
			 std::chrono::milliseconds limit)
{
	std::unique_lock lock(mu_);
	int found = -1;
	// The predicate scans again from from on each wake-up, so lines already there when the wait
	// starts count. End of output stops the wait, and the result is then -1 unless a match came
	// first.
	cv_.wait_for(lock, limit, [&] {
		for (size_t i = from; i < lines_.size(); i++)
			if (m(lines_[i])) {
				found = static_cast<int>(i);
				return true;
			}
		return eof_;
	});
	return found;
}

int LogStore::wait_line(const std::string &level, const std::string &text, size_t from,
			std::chrono::milliseconds limit)
{
	return wait_match([&](const LogLine &l) { return l.level == level && l.text == text; },
			  from, limit);
}

int LogStore::wait_line_prefix(const std::string &level, const std::string &prefix, size_t from,
			       std::chrono::milliseconds limit)
{
	return wait_match(
		[&](const LogLine &l) { return l.level == level && l.text.rfind(prefix, 0) == 0; },
		from, limit);
}

int LogStore::find_line(const std::string &level, const std::string &text, size_t from)
{
	std::lock_guard lock(mu_);
	for (size_t i = from; i < lines_.size(); i++)
		if (lines_[i].level == level && lines_[i].text == text)
			return static_cast<int>(i);
	return -1;
}

size_t LogStore::count_lines(const std::string &level, const std::string &text)
{
	std::lock_guard lock(mu_);
	size_t n = 0;
	for (auto &l : lines_)
		n += l.level == level && l.text == text;
	return n;
}

std::string LogStore::transcript()
{
	std::lock_guard lock(mu_);
	std::string out;
	for (auto &l : lines_)
		out += (l.level.empty() ? "" : l.level + ": ") + l.text + "\n";
	return out;
}
