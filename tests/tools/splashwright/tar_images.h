// up_param images written by writers other than the tool: GNU tar, and hand-built ustar
// headers for the shapes GNU tar never writes.
#pragma once

#include "scratch.h"

#include <string>
#include <vector>

namespace splashwright_test
{

struct Entry {
	std::string name;
	Bytes data;
};

// What the partition held behind the archive before the tool ran.
inline constexpr unsigned char old_fill = 0xA5;

// GNU tar's archive of the entries in the given format ("ustar", "gnu", "pax"), written with a
// 512-byte record so that it ends right after its two zero blocks.
Bytes gnu_tar(const ScratchDir &scratch, const std::vector<Entry> &entries,
	      const std::string &format);

// An archive followed by old partition contents up to `length` bytes.
Bytes partition(const Bytes &archive, size_t length);

std::string octal(uint64_t value, int digits);
uint32_t checksum_of(const Bytes &header);
// Raw bytes at an offset of the header; the text may hold NUL bytes.
void set_field(Bytes &header, size_t offset, const std::string &text);
// Checksum as GNU tar writes it: six digits, NUL, space.
void seal(Bytes &header);

// A ustar header with an 11-digit size field and a sealed checksum.
Bytes ustar_header(const std::string &name, uint64_t size, char type = '0');

class HandArchive
{
      public:
	HandArchive &add(const Bytes &header, const Bytes &data);
	HandArchive &add_file(const std::string &name, const Bytes &data);
	// The members and the two zero blocks that end the archive.
	Bytes finish() const;

      private:
	Bytes bytes_;
};

} // namespace splashwright_test
