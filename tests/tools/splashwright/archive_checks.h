// What a rewritten partition must show: GNU tar reads it, and every byte the tool keeps is kept.
#pragma once

#include "tar_images.h"

#include <string>
#include <vector>

namespace splashwright_test
{

// GNU tar lists exactly these members, in order, without a complaint, and extracts each one's
// data unchanged.
void expect_gnu_tar_reads(const std::string &image_path, const std::vector<Entry> &members);

// Member sizes before and after, in archive order; a member whose size or data changed has
// `changed` set. Checks headers and data at their new offsets, zero padding, the zeroed end
// marker, and the old contents behind it.
struct SizeChange {
	uint64_t before;
	uint64_t after;
	bool changed;
};
void expect_kept(const Bytes &before, const Bytes &after, const std::vector<SizeChange> &members);

} // namespace splashwright_test
