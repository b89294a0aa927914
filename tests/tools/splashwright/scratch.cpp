/*
 * ScratchDir makes a fresh directory from a mkdtemp pattern in the system temporary directory and
 * removes the whole tree when destroyed, ignoring errors. write_file and read_file move whole
 * files as raw bytes, and noise makes repeatable pseudo-random bytes from a seed.
 */
#include "scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace splashwright_test
{

ScratchDir::ScratchDir()
{
	std::string pattern = std::filesystem::temp_directory_path() / "splashwright.XXXXXX";
	// mkdtemp fills in the XXXXXX in place, so pattern holds the created path afterwards.
	if (!mkdtemp(pattern.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = pattern;
}

ScratchDir::~ScratchDir()
{
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const Bytes &bytes)
{
	std::ofstream file(path, std::ios::binary | std::ios::trunc);
	file.write(reinterpret_cast<const char *>(bytes.data()),
		   static_cast<std::streamsize>(bytes.size()));
	if (!file)
		throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		throw std::runtime_error("cannot read " + path);
	// The size comes from seeking to the end; the read then starts again from offset 0.
	file.seekg(0, std::ios::end);
	Bytes bytes(static_cast<size_t>(file.tellg()));
	file.seekg(0);
	file.read(reinterpret_cast<char *>(bytes.data()),
		  static_cast<std::streamsize>(bytes.size()));
	return bytes;
}

Bytes noise(size_t length, uint32_t seed)
{
	Bytes bytes(length);
	// The seed is multiplied and offset by 1, so seed 0 starts at 1 rather than the zero state a
	// xorshift never leaves. Each byte is the low 8 bits of the state after one 13/17/5 shift
	// step.
	uint32_t state = seed * 2654435761u + 1;
	for (unsigned char &b : bytes) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		b = static_cast<unsigned char>(state);
	}
	return bytes;
}

} // namespace splashwright_test
