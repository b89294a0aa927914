// Every refusal: one line on standard error, status 1, and the partition left as it was.
#include "case_name.h"
#include "fixture.h"

#include <functional>
#include <unistd.h>

namespace splashwright_test
{
namespace
{

// Shared by the cases whose logo.jpg is empty, larger than 4 MiB, a directory or a FIFO.
constexpr char picture_refused[] =
    "{DIR}/logo.jpg: not a picture this tool takes (a file of 1 byte to 4 MiB)";

// logo.jpg of 900 bytes at 0, param.bin of 100 bytes at 1536.
Bytes small_archive()
{
	return HandArchive()
	    .add_file("logo.jpg", noise(900, 1))
	    .add_file("param.bin", noise(100, 2))
	    .finish();
}

// An archive whose first member uses the given header, followed by a standard param.bin.
Bytes with_header(Bytes header, const Bytes &data)
{
	return HandArchive().add(header, data).add_file("param.bin", noise(100, 2)).finish();
}

// One way to make the tool refuse. set_up prepares the image and the picture directory before both
// commands run.
struct Refusal {
	const char *label;
	std::function<void(SplashwrightTest &)> set_up;
	const char *message; // after "error: ", with {PART} and {DIR} for the paths
};

void PrintTo(const Refusal &refusal, std::ostream *os)
{
	*os << refusal.label;
}

// Replaces every {PART} and {DIR} with the fixture's paths as they stand after set_up, so a
// changed t.dir shows up in the message.
std::string expand(std::string text, const SplashwrightTest &t)
{
	for (auto [key, value] : {std::pair{"{PART}", t.part}, std::pair{"{DIR}", t.dir}})
		for (size_t at; (at = text.find(key)) != std::string::npos;)
			text.replace(at, std::string(key).size(), value);
	return text;
}

// The image, and a new logo.jpg that differs from the archive's.
void image(SplashwrightTest &t, const Bytes &archive, size_t length = 8192)
{
	write_file(t.part, partition(archive, length));
	t.give("logo.jpg", noise(1000, 9));
}

const Refusal refusals[] = {
    {"dir_without_pictures",
     [](SplashwrightTest &t) { write_file(t.part, partition(small_archive(), 8192)); },
     "{DIR} has none of logo.jpg, svb_orange.jpg, booting_warning.jpg"},
    {"dir_missing",
     [](SplashwrightTest &t) {
	     write_file(t.part, partition(small_archive(), 8192));
	     // With the directory gone, the message is the same as for an empty one.
	     rmdir(t.dir.c_str());
     },
     "{DIR} has none of logo.jpg, svb_orange.jpg, booting_warning.jpg"},
    {"dir_path_too_long",
     [](SplashwrightTest &t) {
	     write_file(t.part, partition(small_archive(), 8192));
	     // A directory name of 4100 bytes pushes the picture path past 4095 bytes. The path is
	     // never created.
	     t.dir += "/" + std::string(4100, 'd');
     },
     "{DIR}/logo.jpg: the path is longer than 4095 bytes"},
    {"part_missing", [](SplashwrightTest &t) { t.give("logo.jpg", noise(10, 1)); },
     "{PART}: No such file or directory"},
    {"part_of_2047_bytes", [](SplashwrightTest &t) { image(t, small_archive(), 2047); },
     "{PART}: 2047 bytes, not an up_param partition"},
    {"part_of_64_MiB_and_a_byte",
     [](SplashwrightTest &t) {
	     image(t, small_archive());
	     // Grows the image to one byte past 64 MiB, which is 67108865 bytes.
	     ASSERT_EQ(truncate(t.part.c_str(), (64 << 20) + 1), 0);
     },
     "{PART}: 67108865 bytes, not an up_param partition"},
    {"no_zero_block_before_the_end",
     [](SplashwrightTest &t) {
	     // 512 header bytes and 1536 data bytes fill the whole 2048-byte partition, so no zero
	     // block follows.
	     image(t, HandArchive().add_file("logo.jpg", noise(1536, 1)).finish(), 2048);
     },
     "{PART}: no end to the archive"},
    {"first_header_does_not_check",
     [](SplashwrightTest &t) {
	     Bytes archive = small_archive();
	     // One flipped bit in the mtime field breaks the header checksum without touching anything
	     // else.
	     archive[140] ^= 1; // mtime
	     image(t, archive);
     },
     "{PART}: the header at 0 does not check: not a tar archive (up_param)"},
    {"later_header_does_not_check",
     [](SplashwrightTest &t) {
	     Bytes archive = small_archive();
	     // 1536 is where param.bin's header starts, after logo.jpg's header and 1024 padded data
	     // bytes. The flip lands in its name.
	     archive[1536 + 5] ^= 0x40;
	     image(t, archive);
     },
     "{PART}: the header at 1536 does not check: not a tar archive (up_param)"},
    {"checksum_field_blank",
     [](SplashwrightTest &t) {
	     Bytes header = ustar_header("logo.jpg", 900);
	     // Eight spaces stand where the checksum digits would be.
	     set_field(header, 148, "        ");
	     image(t, with_header(header, noise(900, 1)));
     },
     "{PART}: the header at 0 does not check: not a tar archive (up_param)"},
    {"old_archive_header_of_garbage",
     [](SplashwrightTest &t) {
	     // 512 noise bytes stand where the second header would be.
	     image(
		 t,
		 HandArchive().add_file("logo.jpg", noise(900, 1)).add(noise(512, 3), {}).finish());
     },
     "{PART}: the header at 1536 does not check: not a tar archive (up_param)"},
    {"directory_member_that_is_no_picture",
     [](SplashwrightTest &t) {
	     // A directory member, typeflag '5', placed after logo.jpg at 1536.
	     image(t, HandArchive()
			  .add_file("logo.jpg", noise(900, 1))
			  .add(ustar_header("res/", 0, '5'), {})
			  .finish());
     },
     "{PART}: the member at 1536 is not a plain file (type '5')"},
    {"symlink_member",
     [](SplashwrightTest &t) {
	     image(t, HandArchive().add(ustar_header("logo.jpg", 0, '2'), {}).finish());
     },
     "{PART}: the member at 0 is not a plain file (type '2')"},
    {"gnu_long_name_member",
     [](SplashwrightTest &t) {
	     // The GNU format stores the 150-byte name through an extra member of type 'L'. That
	     // member sits at 1024, after logo.jpg's header and its one data block.
	     image(t, gnu_tar(t.scratch,
			      {{"logo.jpg", noise(10, 1)}, {std::string(150, 'n'), noise(10, 2)}},
			      "gnu"));
     },
     "{PART}: the member at 1024 is not a plain file (type 'L')"},
    {"name_that_fills_its_field",
     [](SplashwrightTest &t) {
	     // A 100-byte name fills the ustar name field with no NUL after it.
	     image(t, gnu_tar(t.scratch,
			      {{"logo.jpg", noise(10, 1)}, {std::string(100, 'n'), noise(10, 2)}},
			      "ustar"));
     },
     "{PART}: the member at 1024 has a name this tool does not read"},
    {"member_past_the_end",
     [](SplashwrightTest &t) {
	     // A 7000-byte member at 1536 would need 14 data blocks ending at 9216, past the end of
	     // the 8192-byte partition.
	     image(t, HandArchive()
			  .add_file("logo.jpg", noise(900, 1))
			  .add(ustar_header("big.bin", 7000), {})
			  .finish());
     },
     "{PART}: the member big.bin at 1536 does not fit in the partition"},
    {"size_field_not_octal",
     [](SplashwrightTest &t) {
	     Bytes header = ustar_header("logo.jpg", 900);
	     // A non-octal character in the size field gets the same message as a size that is too
	     // large.
	     set_field(header, 124, std::string("0000001604x", 11));
	     seal(header);
	     image(t, with_header(header, noise(900, 1)));
     },
     "{PART}: the member logo.jpg at 0 does not fit in the partition"},
    {"size_field_in_base_256",
     [](SplashwrightTest &t) {
	     Bytes header = ustar_header("logo.jpg", 900);
	     // A size in base-256 form, marked by the high bit of the first byte, is refused the same
	     // way.
	     set_field(header, 124, std::string("\x80\0\0\0\0\0\0\0\0\0\x03\x84", 12));
	     seal(header);
	     image(t, with_header(header, noise(900, 1)));
     },
     "{PART}: the member logo.jpg at 0 does not fit in the partition"},
    {"more_than_256_members",
     [](SplashwrightTest &t) {
	     HandArchive archive;
	     archive.add_file("logo.jpg", noise(10, 1));
	     // logo.jpg and 256 empty members make 257 members. The partition holds exactly 257
	     // headers, one data block and the end marker, so only the member count is wrong.
	     for (int i = 0; i < 256; i++)
		     archive.add_file("m" + std::to_string(i), {});
	     image(t, archive.finish(), 257 * 512 + 512 + 1024);
     },
     "{PART}: more than 256 members"},
    {"picture_of_0_bytes",
     [](SplashwrightTest &t) {
	     image(t, small_archive());
	     t.give("logo.jpg", {});
     },
     picture_refused},
    {"picture_of_4_MiB_and_a_byte",
     [](SplashwrightTest &t) {
	     image(t, small_archive());
	     t.give("logo.jpg", Bytes((4 << 20) + 1, 7));
     },
     picture_refused},
    {"picture_that_is_a_directory",
     [](SplashwrightTest &t) {
	     write_file(t.part, partition(small_archive(), 8192));
	     ASSERT_EQ(mkdir((t.dir + "/logo.jpg").c_str(), 0755), 0);
     },
     picture_refused},
    {"picture_that_is_a_fifo",
     [](SplashwrightTest &t) {
	     write_file(t.part, partition(small_archive(), 8192));
	     ASSERT_EQ(mkfifo((t.dir + "/logo.jpg").c_str(), 0644), 0);
     },
     picture_refused},
    {"picture_that_cannot_be_opened",
     [](SplashwrightTest &t) {
	     write_file(t.part, partition(small_archive(), 8192));
	     t.give("svb_orange.jpg", noise(5, 1));
	     // A link to itself fails to open with ELOOP. svb_orange.jpg is present, so the directory
	     // is not empty of pictures.
	     ASSERT_EQ(symlink("logo.jpg", (t.dir + "/logo.jpg").c_str()), 0);
     },
     "{DIR}/logo.jpg: Too many levels of symbolic links"},
    {"pictures_under_other_names_only",
     [](SplashwrightTest &t) {
	     // Only the exact member name logo.jpg counts; "./logo.jpg" and "splash/logo.jpg" do not.
	     image(t, gnu_tar(t.scratch,
			      {{"./logo.jpg", noise(10, 1)}, {"splash/logo.jpg", noise(10, 1)}},
			      "ustar"));
     },
     "{PART}: no logo.jpg in it: not the bootloader's up_param"},
    {"new_archive_does_not_fit",
     [](SplashwrightTest &t) {
	     // The old archive takes 3584 of the 4096 bytes. A 2000-byte logo needs 2048 data bytes,
	     // which brings the new archive to 4608.
	     write_file(t.part, partition(small_archive(), 4096));
	     t.give("logo.jpg", noise(2000, 9));
     },
     "{PART}: the new archive does not fit in the partition"},
    {"size_field_with_leading_spaces",
     [](SplashwrightTest &t) {
	     Bytes header = ustar_header("logo.jpg", 900);
	     // The field reads as 900, and check passes when the picture matches. With a new picture,
	     // though, neither command will write a size into this field.
	     set_field(header, 124, "  0000001604");
	     seal(header);
	     image(t, with_header(header, noise(900, 1)));
     },
     "{PART}: logo.jpg: its size does not fit the header"},
    {"size_field_too_narrow",
     [](SplashwrightTest &t) {
	     Bytes header = ustar_header("logo.jpg", 900);
	     set_field(header, 124, std::string("1604\0\0\0\0\0\0\0\0", 12));
	     seal(header);
	     write_file(t.part, partition(with_header(header, noise(900, 1)), 16384));
	     t.give("logo.jpg", noise(4096, 9)); // 010000: five digits
     },
     "{PART}: logo.jpg: its size does not fit the header"},
};

class RefusalTest : public SplashwrightTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusalTest, SaysWhyAndLeavesThePartitionAlone)
{
	GetParam().set_up(*this);
	Bytes before;
	// part_missing leaves no image, so the check that the image is unchanged is skipped.
	bool exists = access(part.c_str(), F_OK) == 0;
	if (exists)
		before = read_file(part);
	// check and apply must give the same error, status 1 and empty stdout.
	for (const char *command : {"check", "apply"}) {
		Outcome outcome = splashwright({command, part, dir});
		EXPECT_EQ(outcome.status, 1) << command;
		EXPECT_EQ(outcome.err, "error: " + expand(GetParam().message, *this) + "\n")
		    << command;
		EXPECT_EQ(outcome.out, "") << command;
	}
	if (exists) {
		EXPECT_EQ(read_file(part), before);
	}
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(refusals),
			 [](const auto &info) { return std::string(info.param.label); });

// Argument lists in which "PART" and "DIR" stand for the fixture's paths; every other word is
// passed as is.
class UsageTest : public SplashwrightTest,
		  public ::testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(UsageTest, PrintsOnlyTheUsageLine)
{
	write_file(part, partition(small_archive(), 8192));
	give("logo.jpg", noise(1000, 9));
	std::vector<std::string> args;
	for (const std::string &arg : GetParam())
		args.push_back(arg == "PART" ? part : arg == "DIR" ? dir : arg);
	Outcome outcome = splashwright(args);
	EXPECT_EQ(outcome.status, 1);
	EXPECT_EQ(outcome.err, "usage: splashwright check|apply PART DIR\n");
	EXPECT_EQ(outcome.out, "");
}

// Missing, extra or misplaced arguments, unknown or wrongly cased commands, and an empty command
// all give the usage line.
INSTANTIATE_TEST_SUITE_P(BadCommandLines, UsageTest,
			 ::testing::Values(std::vector<std::string>{},
					   std::vector<std::string>{"check"},
					   std::vector<std::string>{"apply", "PART"},
					   std::vector<std::string>{"check", "PART", "DIR", "DIR"},
					   std::vector<std::string>{"verify", "PART", "DIR"},
					   std::vector<std::string>{"APPLY", "PART", "DIR"},
					   std::vector<std::string>{"", "PART", "DIR"},
					   std::vector<std::string>{"PART", "DIR", "check"}),
	[](const auto &i) {
		// Joins the arguments with spaces, writing an empty one as EMPTY, and passes the result to
		// case_name for the test name.
		std::string args;
		for (const std::string &a : i.param)
			args += (args.empty() ? "" : " ") + (a.empty() ? std::string("EMPTY") : a);
		return vesk::test::case_name(args);
	});

} // namespace
} // namespace splashwright_test
