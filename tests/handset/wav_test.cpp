// The WAV files the scenarios leave: two amplifiers' channels as one stereo
// stream, and the file's header and samples as a player reads them.
#include "wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace vesk::handset;

// Interleaving stops at the shorter channel: with three left and four right samples it gives six
// values, and right's -4 is dropped; an empty channel gives nothing.
TEST(Wav, InterleavesLeftThenRightForTheShorterChannel)
{
	const std::vector<int32_t> left = {1, 2, 3}, right = {-1, -2, -3, -4};
	EXPECT_EQ(interleave(left, right), (std::vector<int32_t>{1, -1, 2, -2, 3, -3}));
	EXPECT_EQ(interleave(right, left), (std::vector<int32_t>{-1, 1, -2, 2, -3, 3}));
	EXPECT_TRUE(interleave(left, {}).empty());
}

TEST(Wav, WritesAPcmHeaderBeforeTheSamples)
{
	char tmpl[] = "/tmp/vesk-wav-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string path = std::string(tmpl) + "/speaker.wav";
	// One stereo frame: 0x01020304 on the left, -1 on the right, which makes 8 data bytes.
	const std::vector<int32_t> both = interleave(std::vector<int32_t>{0x01020304}, std::vector<int32_t>{-1});
	ASSERT_EQ(write_wav(path, 2, 48000, 32, {reinterpret_cast<const uint8_t *>(both.data()), both.size() * 4}),
		  "");
	std::ifstream in(path, std::ios::binary);
	const std::vector<uint8_t> f{std::istreambuf_iterator<char>(in), {}};
	// The whole file is the 44-byte header plus 8 data bytes; the RIFF size at offset 4 counts
	// everything after its first 8 bytes, so 36 + 8.
	ASSERT_EQ(f.size(), 44u + 8);
	// WAV fields are little-endian, so these build each value from the lowest byte up.
	auto u32 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24); };
	auto u16 = [&](size_t at) { return unsigned(f[at] | f[at + 1] << 8); };
	EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
	EXPECT_EQ(u32(4), 36u + 8);
	EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
	EXPECT_EQ(u32(16), 16u);
	EXPECT_EQ(u16(20), 1u);	 // PCM
	EXPECT_EQ(u16(22), 2u);	 // channels
	EXPECT_EQ(u32(24), 48000u);
	// 48000 frames × 2 channels × 4 bytes is 384000.
	EXPECT_EQ(u32(28), 48000u * 2 * 4); // bytes a second
	EXPECT_EQ(u16(32), 8u);		    // bytes a frame
	EXPECT_EQ(u16(34), 32u);
	EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
	EXPECT_EQ(u32(40), 8u);
	EXPECT_EQ(u32(44), 0x01020304u);
	EXPECT_EQ(u32(48), 0xffffffffu);
	std::filesystem::remove_all(tmpl);

	// The directory is gone now, so the write must fail and report its error.
	EXPECT_NE(write_wav(std::string(tmpl) + "/gone/x.wav", 1, 8000, 16, {}), "");
}

} // namespace
