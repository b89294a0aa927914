#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vesk::handset {

namespace {

void put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back(uint8_t(x >> (8 * i)));
}

void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(uint8_t(x));
	v.push_back(uint8_t(x >> 8));
}

} // namespace

std::string write_wav(const std::string &path, unsigned channels, unsigned rate, unsigned bits,
		      std::span<const uint8_t> data)
{
	std::vector<uint8_t> h;
	h.insert(h.end(), {'R', 'I', 'F', 'F'});
	put32(h, uint32_t(36 + data.size()));
	h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
	put32(h, 16);
	put16(h, 1); // PCM
	put16(h, uint16_t(channels));
	put32(h, rate);
	put32(h, rate * channels * bits / 8);
	put16(h, uint16_t(channels * bits / 8));
	put16(h, uint16_t(bits));
	h.insert(h.end(), {'d', 'a', 't', 'a'});
	put32(h, uint32_t(data.size()));
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f)
		return path + ": " + std::strerror(errno);
	bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size() &&
		  std::fwrite(data.data(), 1, data.size(), f) == data.size();
	ok = std::fclose(f) == 0 && ok;
	return ok ? std::string() : path + ": write failed";
}

std::vector<int32_t> interleave(std::span<const int32_t> left, std::span<const int32_t> right)
{
	size_t n = std::min(left.size(), right.size());
	std::vector<int32_t> both(n * 2);
	for (size_t i = 0; i < n; i++) {
		both[i * 2] = left[i];
		both[i * 2 + 1] = right[i];
	}
	return both;
}

} // namespace vesk::handset
