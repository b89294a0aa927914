// Names for parameterised cases, made from what tells the cases apart, so
// that ctest lists them readably and the same way in every build.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vesk::test {

// text with every character a test name may not hold turned into '_'.
inline std::string case_name(std::string_view text)
{
	std::string s(text.empty() ? "none" : text);
	for (char &c : s)
		if (!std::isalnum((unsigned char)c))
			c = '_';
	return s;
}

} // namespace vesk::test
