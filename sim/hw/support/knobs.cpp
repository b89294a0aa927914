/*
 * Parses text into the typed variables that define() bound to names, then runs the knob's changed
 * hook. Knobs live in a std::map with a transparent comparator, so lookups take a string_view and
 * names() comes out sorted. get() renders the variable back as text, and set() leaves it untouched
 * when the text fails to parse.
 */
#include "knobs.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace vesk::hw {

namespace {

bool parse_bool(std::string_view s, bool &out)
{
	// Matches are exact and case-sensitive: "Yes" or "ON" is refused.
	static constexpr std::string_view yes[] = {"1", "y", "yes", "on", "true"};
	static constexpr std::string_view no[] = {"0", "n", "no", "off", "false"};
	for (auto y : yes)
		if (s == y)
			return out = true, true;
	for (auto n : no)
		if (s == n)
			return out = false, true;
	return false;
}

template <typename T> bool parse_int(const std::string &s, T &out)
{
	if (s.empty())
		return false;
	// strtoull would wrap "-1" to the largest value, so a leading minus is refused for unsigned
	// targets.
	if constexpr (std::is_unsigned_v<T>)
		if (s[0] == '-')
			return false;
	char *end = nullptr;
	errno = 0;
	T v;
	// Base 0 takes C prefixes: "0x10" is 16 and "010" is 8.
	if constexpr (std::is_unsigned_v<T>)
		v = std::strtoull(s.c_str(), &end, 0);
	else
		v = std::strtoll(s.c_str(), &end, 0);
	// ERANGE rejects overflow, and a nonzero *end rejects trailing text, as in "12ms".
	if (errno || *end)
		return false;
	out = v;
	return true;
}

bool parse_double(const std::string &s, double &out)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s.c_str(), &end);
	if (errno || *end)
		return false;
	out = v;
	return true;
}

} // namespace

void Knobs::define(std::string name, Target target, std::string help, std::function<void()> changed)
{
	// A second define() of the same name replaces the earlier binding.
	knobs_[std::move(name)] = Knob{target, std::move(help), std::move(changed)};
}

std::string Knobs::set(std::string_view name, std::string_view value)
{
	auto it = knobs_.find(name);
	if (it == knobs_.end())
		return "no knob " + std::string(name);
	std::string text(value);
	// Numbers go through the NUL-terminated copy because strtoll, strtoull and strtod read a C
	// string.
	bool ok = std::visit(
		[&](auto *p) {
			using T = std::remove_pointer_t<decltype(p)>;
			if constexpr (std::is_same_v<T, bool>)
				return parse_bool(value, *p);
			else if constexpr (std::is_same_v<T, double>)
				return parse_double(text, *p);
			else if constexpr (std::is_same_v<T, std::string>)
				return *p = text, true;
			else
				return parse_int(text, *p);
		},
		it->second.target);
	// The changed hook runs only after a value was stored.
	if (!ok)
		return "bad value for " + std::string(name) + ": " + text;
	if (it->second.changed)
		it->second.changed();
	return {};
}

std::string Knobs::get(std::string_view name) const
{
	auto it = knobs_.find(name);
	if (it == knobs_.end())
		return {};
	return std::visit(
		[](auto *p) -> std::string {
			using T = std::remove_pointer_t<decltype(p)>;
			if constexpr (std::is_same_v<T, bool>)
				return *p ? "1" : "0";
			else if constexpr (std::is_same_v<T, std::string>)
				return *p;
			else
				return std::to_string(*p);
		},
		it->second.target);
}

std::vector<std::string> Knobs::names() const
{
	std::vector<std::string> out;
	for (const auto &[n, k] : knobs_)
		out.push_back(n);
	return out;
}

std::string Knobs::help(std::string_view name) const
{
	auto it = knobs_.find(name);
	return it == knobs_.end() ? std::string() : it->second.help;
}

} // namespace vesk::hw
