// The smallest and the largest partitions the tool takes.
#include "fixture.h"

#include <sys/resource.h>
#include <unistd.h>

namespace splashwright_test
{
namespace
{

TEST_F(SplashwrightTest, LargestPartitionWithLargestPictures)
{
	constexpr size_t length = 64 << 20;
	std::vector<Entry> entries{{"logo.jpg", noise(4 << 20, 1)},
				   {"param.bin", noise(8 << 20, 2)},
				   {"svb_orange.jpg", noise(1 << 20, 3)},
				   {"booting_warning.jpg", noise(10000, 4)}};
	// A 64 MiB image holding members written by GNU tar in its own format.
	const Bytes before = partition(gnu_tar(scratch, entries, "gnu"), length);
	write_file(part, before);
	// logo.jpg is replaced by another 4 MiB picture and booting_warning.jpg grows from 10000 bytes
	// to 3 MiB. param.bin and svb_orange.jpg, which lie between them, stay byte for byte at their
	// offsets.
	entries[0].data = noise(4 << 20, 5);
	entries[3].data = noise(3 << 20, 6);
	give("logo.jpg", entries[0].data);
	give("booting_warning.jpg", entries[3].data);

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written 2\n");
	EXPECT_EQ(apply.err, "");
	const Bytes after = read_file(part);
	EXPECT_EQ(after.size(), length);
	expect_kept(before, after,
		    {{4 << 20, 4 << 20, true},
		     {8 << 20, 8 << 20, false},
		     {1 << 20, 1 << 20, false},
		     {10000, 3 << 20, true}});
	expect_gnu_tar_reads(part, entries);
}

TEST_F(SplashwrightTest, SmallestPartitionHoldsOneBlockPicture)
{
	// 2048 bytes hold one header, one data block and the two-block end marker. A 512-byte picture
	// still fits, but 513 bytes needs a second data block, 2560 bytes in all, so check refuses it.
	const Bytes before =
	    partition(HandArchive().add_file("logo.jpg", noise(100, 1)).finish(), 2048);
	write_file(part, before);
	Bytes logo = noise(512, 2);
	give("logo.jpg", logo);

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written 1\n");
	expect_kept(before, read_file(part), {{100, 512, true}});
	expect_gnu_tar_reads(part, {{"logo.jpg", logo}});

	give("logo.jpg", noise(513, 3));
	Outcome grown = tool("check");
	EXPECT_EQ(grown.status, 1);
	EXPECT_EQ(grown.err,
		  "error: " + part + ": the new archive does not fit in the partition\n");
}

TEST_F(SplashwrightTest, ThreeImagesThatDoNotFitInMemory)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow";
#endif
	write_file(part,
		   partition(HandArchive().add_file("logo.jpg", noise(100, 1)).finish(), 64 << 20));
	give("logo.jpg", noise(200, 2));
	// The limit is set in the child before exec, so only the tool is bound by it. The tool must
	// report running out of memory with status 1 and print nothing else.
	Outcome check = splashwright({"check", part, dir}, [] {
		rlimit limit{160 << 20, 160 << 20}; // room for two images, not three
		setrlimit(RLIMIT_AS, &limit);
	});
	EXPECT_EQ(check.status, 1);
	EXPECT_EQ(check.err, "error: out of memory\n");
	EXPECT_EQ(check.out, "");
}

} // namespace
} // namespace splashwright_test
