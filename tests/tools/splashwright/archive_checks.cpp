/*
 * Checks a rewritten partition image in two ways. expect_gnu_tar_reads runs GNU tar to list the
 * archive and extract each member, then compares names and bytes with the expected entries.
 * expect_kept walks the old and new images side by side in 512-byte tar blocks, comparing each
 * header (all of it, or all but the size and checksum fields for a changed member) and the data of
 * unchanged members, and checking the zero padding. It then checks that the end-marker region is
 * zero and that every byte behind it is as before.
 */
#include "archive_checks.h"

#include "process.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace splashwright_test
{

namespace
{

// Rounds up to a whole 512-byte block: 900 gives 1024, 512 stays 512, and 0 stays 0.
uint64_t padded(uint64_t n)
{
	return (n + 511) / 512 * 512;
}

// Both ranges must lie inside their vectors.
bool range_equal(const Bytes &a, size_t a_at, const Bytes &b, size_t b_at, size_t length)
{
	return std::equal(a.begin() + a_at, a.begin() + a_at + length, b.begin() + b_at);
}

bool all_zero(const Bytes &a, size_t from, size_t to)
{
	return std::all_of(a.begin() + from, a.begin() + to,
			   [](unsigned char c) { return c == 0; });
}

} // namespace

void expect_gnu_tar_reads(const std::string &image_path, const std::vector<Entry> &members)
{
	// The -t output must be the member names, one per line in archive order, with nothing on
	// stderr.
	Outcome listing = run({"tar", "-tf", image_path});
	EXPECT_EQ(listing.status, 0);
	EXPECT_EQ(listing.err, "");
	std::string names;
	for (const Entry &member : members)
		names += member.name + "\n";
	EXPECT_EQ(listing.out, names);
	for (const Entry &member : members) {
		Outcome extract = run({"tar", "-xOf", image_path, member.name});
		EXPECT_EQ(extract.status, 0) << member.name << ": " << extract.err;
		EXPECT_TRUE(Bytes(extract.out.begin(), extract.out.end()) == member.data)
		    << member.name << " does not extract as its expected " << member.data.size()
		    << " bytes (got " << extract.out.size() << ")";
	}
}

void expect_kept(const Bytes &before, const Bytes &after, const std::vector<SizeChange> &members)
{
	ASSERT_EQ(before.size(), after.size());
	size_t old_at = 0, new_at = 0;
	for (size_t i = 0; i < members.size(); i++) {
		const SizeChange &m = members[i];
		// For a changed member, the header is compared around the size field at 124–135 and the
		// checksum at 148–155, that is, bytes 0–123, 136–147 and 156–511. Its data is not compared
		// here.
		if (m.changed) {
			// Only the size and checksum fields may differ.
			EXPECT_TRUE(range_equal(before, old_at, after, new_at, 124))
			    << "member " << i;
			EXPECT_TRUE(range_equal(before, old_at + 136, after, new_at + 136, 12))
			    << "member " << i;
			EXPECT_TRUE(range_equal(before, old_at + 156, after, new_at + 156, 356))
			    << "member " << i;
		} else {
			EXPECT_TRUE(range_equal(before, old_at, after, new_at, 512 + m.before))
			    << "member " << i << " is not kept byte for byte";
		}
		EXPECT_TRUE(all_zero(after, new_at + 512 + m.after, new_at + 512 + padded(m.after)))
		    << "padding of member " << i;
		// Both cursors step over the header plus the padded data; a member going from 900 to 700
		// bytes moves each by 1536.
		old_at += 512 + padded(m.before);
		new_at += 512 + padded(m.after);
	}
	// The zero region runs two blocks past whichever archive ended later, clamped to the image
	// size, so leftovers of a longer old archive must be zeroed too. From there on the image must
	// be unchanged.
	size_t zeroed_to = std::min(after.size(), std::max(old_at, new_at) + 1024);
	EXPECT_TRUE(all_zero(after, new_at, zeroed_to)) << "end marker from " << new_at;
	EXPECT_TRUE(range_equal(before, zeroed_to, after, zeroed_to, after.size() - zeroed_to))
	    << "old contents behind " << zeroed_to << " are not kept";
}

} // namespace splashwright_test
