/*
 * Ends the program with one "error: " line on standard error and the failure's status. The
 * formatting variant measures first, restarts the va_list to format the message, then ends through
 * the Failure variant.
 */
#include "die.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace splashwright
{

void die(const Failure &failure)
{
	std::string line = "error: " + failure.message + "\n";
	std::fputs(line.c_str(), stderr);
	std::exit(failure.status);
}

void die(int status, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int length = std::vsnprintf(nullptr, 0, format, args);
	va_end(args);
	std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
	va_start(args, format);
	if (length > 0)
		std::vsnprintf(message.data(), message.size() + 1, format, args);
	va_end(args);
	die(Failure{status, message});
}

void usage()
{
	std::fputs("usage: splashwright check|apply PART DIR\n", stderr);
	std::exit(1);
}

} // namespace splashwright
