// A temporary directory per test and plain file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace splashwright_test
{

using Bytes = std::vector<unsigned char>;

class ScratchDir
{
      public:
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

      private:
	std::string path_;
};

void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

// Deterministic bytes that differ with the seed: stand-ins for JPEG pictures.
Bytes noise(size_t length, uint32_t seed);

} // namespace splashwright_test
