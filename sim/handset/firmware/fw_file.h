// What every firmware generator shares: writing one file under the firmware
// directory given on its command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::firmware {

// Writes `bytes` as `name` (which may hold subdirectories) under `dir`;
// false, with a message on standard error, when that fails.
inline bool write_file(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
	std::filesystem::path path = std::filesystem::path(dir) / name;
	std::error_code ec;
	std::filesystem::create_directories(path.parent_path(), ec);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	out.close();
	if (!out) {
		std::fprintf(stderr, "%s: cannot write\n", path.c_str());
		return false;
	}
	return true;
}

// The generators' main: one argument, the firmware directory.
template <typename Fn> int run(int argc, char **argv, Fn generate)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s FIRMWARE_DIR\n", argv[0]);
		return 2;
	}
	return generate(std::string(argv[1])) ? 0 : 1;
}

} // namespace vesk::firmware
