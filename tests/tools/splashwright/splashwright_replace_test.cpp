// Pictures replaced in archives that GNU tar wrote, checked again with GNU tar.
#include "fixture.h"

#include <map>

namespace splashwright_test
{
namespace
{

// Every image is 64 KiB; the stock archives end well short of that, so the tail of each image
// holds the bytes partition lays behind the archive.
constexpr size_t partition_length = 64 * 1024;

// Five members with distinct noise seeds 1 to 5: three .jpg pictures the test may replace, and
// param.bin and zz.txt, which the test never gives to the tool.
std::vector<Entry> stock_entries()
{
	return {{"logo.jpg", noise(3000, 1)},
		{"param.bin", noise(1000, 2)},
		{"svb_orange.jpg", noise(700, 3)},
		{"booting_warning.jpg", noise(100, 4)},
		{"zz.txt", noise(10, 5)}};
}

struct Replacement {
	const char *label;
	std::map<std::string, size_t> new_sizes; // pictures given with new contents
	// Count of pictures whose bytes differ, expected in check's "would N" and apply's "written N".
	int changed;
};

// Lets googletest print a parameter by its label instead of its raw contents.
void PrintTo(const Replacement &replacement, std::ostream *os)
{
	*os << replacement.label;
}

class ReplaceTest : public SplashwrightTest,
		    public ::testing::WithParamInterface<std::tuple<std::string, Replacement>>
{
};

TEST_P(ReplaceTest, CheckCountsThenApplyWritesWhatGnuTarReads)
{
	const auto &[format, replacement] = GetParam();
	std::vector<Entry> entries = stock_entries();
	const Bytes before = partition(gnu_tar(scratch, entries, format), partition_length);
	write_file(part, before);

	std::vector<SizeChange> sizes;
	// New contents come from seeds 100 and up, which the stock entries don't use.
	uint32_t seed = 100;
	for (Entry &entry : entries) {
		auto found = replacement.new_sizes.find(entry.name);
		bool changed = found != replacement.new_sizes.end();
		// Each SizeChange holds old size, new size and whether the member changed, in archive
		// order; the header walk below relies on that order.
		sizes.push_back(
		    {entry.data.size(), changed ? found->second : entry.data.size(), changed});
		// entries is updated in place, so after apply it is the list GNU tar must read back.
		if (changed)
			entry.data = noise(found->second, seed++);
		if (entry.name.ends_with(".jpg"))
			give(entry.name, entry.data); // unchanged pictures are given identical
	}

	Outcome check = tool("check");
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_EQ(check.out, "would " + std::to_string(replacement.changed) + "\n");
	EXPECT_EQ(check.err, "");
	// check only reports; the partition bytes must stay exactly as written.
	EXPECT_EQ(read_file(part), before) << "check wrote to the partition";

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written " + std::to_string(replacement.changed) + "\n");
	EXPECT_EQ(apply.err, "");

	const Bytes after = read_file(part);
	expect_gnu_tar_reads(part, entries);
	expect_kept(before, after, sizes);
	// Walks the member headers: each member spans a 512-byte header plus its data rounded up to
	// 512, e.g. logo.jpg grown to 5000 bytes takes 512 + 5120 = 5632, so param.bin's header is
	// read at 5632.
	size_t at = 0;
	for (size_t i = 0; i < sizes.size(); i++) {
		// The size field keeps GNU tar's width: 11 digits and a NUL.
		std::string field(after.begin() + at + 124, after.begin() + at + 136);
		EXPECT_EQ(field, octal(sizes[i].after, 11) + std::string(1, '\0'))
		    << entries[i].name;
		at += 512 + (sizes[i].after + 511) / 512 * 512;
	}

	// A second check after apply must find nothing left to replace.
	Outcome again = tool("check");
	EXPECT_EQ(again.out, "same\n");
	EXPECT_EQ(again.status, 0);
}

// Sizes are picked against 512-byte padding: 3000 and 3001 both pad to 3072, so later members stay
// put; 5000 pads to 5120 and pushes them back; 600 pads to 1024 and pulls them forward;
// svb_orange.jpg keeps its 700 bytes with new contents.
const Replacement replacements[] = {
    {"grows_past_its_padding", {{"logo.jpg", 5000}}, 1},
    {"shrinks", {{"logo.jpg", 600}}, 1},
    {"keeps_its_padded_length", {{"logo.jpg", 3001}}, 1},
    {"same_length_new_bytes", {{"svb_orange.jpg", 700}}, 1},
    {"all_three", {{"logo.jpg", 4000}, {"svb_orange.jpg", 700}, {"booting_warning.jpg", 2000}}, 3},
};

// Each replacement runs for both formats, named for instance ustar_shrinks or gnu_all_three.
INSTANTIATE_TEST_SUITE_P(
    GnuTarFormats, ReplaceTest,
    ::testing::Combine(::testing::Values("ustar", "gnu"), ::testing::ValuesIn(replacements)),
    [](const auto &info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).label; });

// A picture given with its stock bytes makes both commands answer "same"; the modification time is
// checked as well as the bytes, because rewriting identical bytes would leave the contents equal.
TEST_F(SplashwrightTest, IdenticalPictureIsSameAndApplyWritesNothing)
{
	const Bytes before =
	    partition(gnu_tar(scratch, stock_entries(), "ustar"), partition_length);
	write_file(part, before);
	give("svb_orange.jpg", stock_entries()[2].data);
	struct stat st_before;
	ASSERT_EQ(stat(part.c_str(), &st_before), 0);

	for (const char *command : {"check", "apply"}) {
		Outcome outcome = tool(command);
		EXPECT_EQ(outcome.status, 0) << command;
		EXPECT_EQ(outcome.out, "same\n") << command;
		EXPECT_EQ(outcome.err, "") << command;
	}
	struct stat st_after;
	ASSERT_EQ(stat(part.c_str(), &st_after), 0);
	EXPECT_EQ(read_file(part), before);
	EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
	EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

// Two members share the name logo.jpg, a shape built by hand; one given picture replaces both, so
// apply reports 2 and both 900-byte members become 1500 bytes.
TEST_F(SplashwrightTest, PictureNamedByTwoMembersReplacesBoth)
{
	Bytes old_logo = noise(900, 1);
	const Bytes before = partition(HandArchive()
					   .add_file("logo.jpg", old_logo)
					   .add_file("x", noise(20, 2))
					   .add_file("logo.jpg", old_logo)
					   .finish(),
				       8192);
	write_file(part, before);
	Bytes logo = noise(1500, 3);
	give("logo.jpg", logo);

	Outcome apply = tool("apply");
	EXPECT_EQ(apply.status, 0) << apply.err;
	EXPECT_EQ(apply.out, "written 2\n");
	expect_kept(before, read_file(part),
		    {{900, 1500, true}, {20, 20, false}, {900, 1500, true}});
	// tar must still list the rewritten archive without error.
	Outcome listing = run({"tar", "-tvf", part});
	EXPECT_EQ(listing.status, 0) << listing.err;
}

} // namespace
} // namespace splashwright_test
