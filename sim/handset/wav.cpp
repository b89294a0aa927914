/*
 * Writes PCM WAV files with a 44-byte header that put16 and put32 build in little-endian order.
 * read_wav reads a file back into a Wav by walking its RIFF chunks, and interleave pairs two
 * channels into the order a stereo file holds. write_wav and read_wav return an empty string on
 * success and otherwise a message naming the path.
 */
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
	// The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk
	// and 8 for the data header, hence 36 plus the samples.
	put32(h, uint32_t(36 + data.size()));
	h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
	put32(h, 16);
	put16(h, 1); // PCM
	put16(h, uint16_t(channels));
	put32(h, rate);
	// Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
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
	// fclose runs even after a failed write, and its own failure also fails the call.
	ok = std::fclose(f) == 0 && ok;
	return ok ? std::string() : path + ": write failed";
}

std::vector<int32_t> interleave(std::span<const int32_t> left, std::span<const int32_t> right)
{
	// Samples past the shorter side are dropped: 3 left and 5 right samples give 6 values.
	size_t n = std::min(left.size(), right.size());
	std::vector<int32_t> both(n * 2);
	for (size_t i = 0; i < n; i++) {
		both[i * 2] = left[i];
		both[i * 2 + 1] = right[i];
	}
	return both;
}

std::string read_wav(const std::string &path, Wav &out)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return path + ": " + std::strerror(errno);
	std::vector<uint8_t> b;
	uint8_t chunk[4096];
	for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;)
		b.insert(b.end(), chunk, chunk + n);
	std::fclose(f);
	auto at32 = [&](size_t i) { return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24; };
	auto at16 = [&](size_t i) { return uint16_t(b[i] | b[i + 1] << 8); };
	if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
		return path + ": not a WAV file";
	out = {};
	bool fmt = false;
	for (size_t i = 12; i + 8 <= b.size();) {
		const uint32_t len = at32(i + 4);
		const size_t body = i + 8;
		// len is compared against what remains, so a huge len cannot overflow body + len.
		if (len > b.size() - body)
			return path + ": truncated";
		if (!std::memcmp(b.data() + i, "fmt ", 4) && len >= 16) {
			if (at16(body) != 1)
				return path + ": not PCM";
			out.channels = at16(body + 2);
			out.rate = at32(body + 4);
			out.bits = at16(body + 14);
			fmt = true;
		} else if (!std::memcmp(b.data() + i, "data", 4)) {
			// The fmt chunk must come before data. Only 16- and 32-bit samples are read, and
			// 16-bit ones are sign-extended into int32_t.
			if (!fmt || (out.bits != 16 && out.bits != 32) || !out.channels)
				return path + ": unsupported format";
			const size_t width = out.bits / 8;
			// A trailing partial sample is ignored. The first data chunk ends the read, so later
			// chunks are never looked at.
			for (size_t k = body; k + width <= body + len; k += width)
				out.samples.push_back(width == 2 ? int32_t(int16_t(at16(k))) : int32_t(at32(k)));
			return {};
		}
		// An odd-length chunk is followed by one pad byte, which is skipped.
		i = body + len + (len & 1);
	}
	return path + ": no data";
}

} // namespace vesk::handset
