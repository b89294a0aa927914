// Header fields as other tar writers lay them out: the rewritten header must stay readable
// by GNU tar and by the tool itself.
#include "fixture.h"

namespace splashwright_test
{
namespace
{

// One way another writer fills the 8-byte checksum field: seven octal digits and a NUL, two spaces
// before five digits, five digits with bytes after the NUL, or six digits followed by a space and
// a NUL.
struct ChecksumLayout {
	const char *label;
	// The 8 bytes of the chksum field for a checksum value.
	std::string (*field)(uint32_t sum);
};

// Gives the parameter its label in test output.
void PrintTo(const ChecksumLayout &layout, std::ostream *os)
{
	*os << layout.label;
}

const ChecksumLayout checksum_layouts[] = {
    {"seven_digits", [](uint32_t sum) { return octal(sum, 7) + std::string(1, '\0'); }},
    {"spaces_then_five_digits",
     [](uint32_t sum) { return "  " + octal(sum, 5) + std::string(1, '\0'); }},
    {"stray_byte_after_the_nul",
     [](uint32_t sum) { return octal(sum, 5) + std::string("\0x ", 3); }},
    {"six_digits_space_nul", [](uint32_t sum) { return octal(sum, 6) + std::string(" \0", 2); }},
};

class ChecksumLayoutTest : public SplashwrightTest,
			   public ::testing::WithParamInterface<ChecksumLayout>
{
};

TEST_P(ChecksumLayoutTest, ReplacedMemberKeepsAValidChecksum)
{
	std::vector<Entry> entries{{"logo.jpg", noise(900, 1)}, {"param.bin", noise(100, 2)}};
	Bytes header = ustar_header("logo.jpg", 900);
	// The checksum is computed over the plain header and written in this layout at offset 148.
	set_field(header, 148, GetParam().field(checksum_of(header)));
	const Bytes before = partition(HandArchive()
					   .add(header, entries[0].data)
					   .add_file("param.bin", entries[1].data)
					   .finish(),
				       8192);
	write_file(part, before);
	expect_gnu_tar_reads(part, entries); // the writer's layout is valid to begin with

	// A size of 900 leaves the size field as it was, while 2000 grows the member from two data
	// blocks to four. Each time, tar must read the archive and the tool's check must report the
	// picture as the same.
	for (size_t size : {900, 2000}) {
		entries[0].data = noise(size, static_cast<uint32_t>(size));
		give("logo.jpg", entries[0].data);
		Outcome apply = tool("apply");
		EXPECT_EQ(apply.status, 0) << apply.err;
		EXPECT_EQ(apply.out, "written 1\n");
		expect_gnu_tar_reads(part, entries);
		EXPECT_EQ(tool("check").out, "same\n")
		    << "the tool refuses or misreads its own archive";
	}
}

INSTANTIATE_TEST_SUITE_P(OtherWriters, ChecksumLayoutTest, ::testing::ValuesIn(checksum_layouts),
			 [](const auto &info) { return std::string(info.param.label); });

TEST_F(SplashwrightTest, NarrowSizeFieldKeepsItsWidth)
{
	Bytes header = ustar_header("logo.jpg", 900);
	// Four octal digits, 1604 for 900, with NULs filling the rest of the field. A 700-byte picture
	// must be written as 1274 in the same four digits, with every other header byte kept.
	set_field(header, 124, std::string("1604\0\0\0\0\0\0\0\0", 12));
	seal(header);
	const Bytes before = partition(HandArchive().add(header, noise(900, 1)).finish(), 8192);
	write_file(part, before);
	Bytes logo = noise(700, 2);
	give("logo.jpg", logo);

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written 1\n");
	const Bytes after = read_file(part);
	EXPECT_EQ(std::string(after.begin() + 124, after.begin() + 136),
		  std::string("1274\0\0\0\0\0\0\0\0", 12));
	expect_kept(before, after, {{900, 700, true}});
	expect_gnu_tar_reads(part, {{"logo.jpg", logo}});
}

TEST_F(SplashwrightTest, SizeFieldWithLeadingSpacesReadsAsItsValue)
{
	Bytes logo = noise(900, 1);
	Bytes header = ustar_header("logo.jpg", 900);
	// The same value, 900, written with two leading spaces. check reads it and reports the picture
	// unchanged.
	set_field(header, 124, "  0000001604");
	seal(header);
	write_file(part, partition(HandArchive().add(header, logo).finish(), 8192));
	give("logo.jpg", logo);

	Outcome check = tool("check");
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_EQ(check.out, "same\n");
}

TEST_F(SplashwrightTest, MemberWithNulTypeflagIsAPlainFile)
{
	// A NUL typeflag. apply grows the member from 900 to 1200 bytes, and param.bin must come
	// through byte for byte at its new offset, 2048 instead of 1536.
	Bytes header = ustar_header("logo.jpg", 900, '\0');
	const Bytes before = partition(
	    HandArchive().add(header, noise(900, 1)).add_file("param.bin", noise(10, 2)).finish(),
	    8192);
	write_file(part, before);
	give("logo.jpg", noise(1200, 3));

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written 1\n");
	expect_kept(before, read_file(part), {{900, 1200, true}, {10, 10, false}});
}

} // namespace
} // namespace splashwright_test
