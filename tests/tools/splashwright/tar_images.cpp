/*
 * Builds the partition images fed to the tool: gnu_tar has the real tar write an archive from
 * entries staged in a scratch directory, partition places it at the start of an image filled with
 * old_fill, and the header helpers with HandArchive assemble ustar members byte by byte. Each
 * member is a 512-byte header followed by data padded to a multiple of 512, and seal must run
 * after every other header field is set.
 */
#include "tar_images.h"

#include "process.h"

#include <cstdio>
#include <stdexcept>

namespace splashwright_test
{

Bytes gnu_tar(const ScratchDir &scratch, const std::vector<Entry> &entries,
	      const std::string &format)
{
	std::string source = scratch / "tar-source";
	run({"mkdir", "-p", source});
	// Fixed owner, group and mtime make the archive depend only on the entries and the format.
	std::vector<std::string> argv{"tar",
				      "--format=" + format,
				      "--blocking-factor=1",
				      "--owner=0",
				      "--group=0",
				      "--mtime=@1700000000",
				      "-C",
				      source,
				      "-cf",
				      scratch / "archive.tar"};
	for (const Entry &entry : entries) {
		std::string path = source + "/" + entry.name;
		// Creates the parent directories of nested names; a plain name yields source itself.
		run({"mkdir", "-p", path.substr(0, path.rfind('/'))});
		write_file(path, entry.data);
		argv.push_back(entry.name);
	}
	Outcome tar = run(argv);
	if (tar.status != 0)
		throw std::runtime_error("tar failed: " + tar.err);
	run({"rm", "-rf", source});
	return read_file(scratch / "archive.tar");
}

Bytes partition(const Bytes &archive, size_t length)
{
	Bytes image(length, old_fill);
	// An archive longer than length is cut off at length.
	std::copy(archive.begin(), archive.begin() + std::min(archive.size(), length),
		  image.begin());
	return image;
}

std::string octal(uint64_t value, int digits)
{
	char text[32];
	// Zero-padded to digits, e.g. octal(3000, 11) is "00000005670"; a wider value prints more
	// digits.
	std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
	return text;
}

uint32_t checksum_of(const Bytes &header)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < 512; i++)
		sum += (i >= 148 && i < 156) ? ' ' : header[i];
	return sum;
}

void set_field(Bytes &header, size_t offset, const std::string &text)
{
	std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

void seal(Bytes &header)
{
	set_field(header, 148, octal(checksum_of(header), 6) + std::string("\0 ", 2));
}

Bytes ustar_header(const std::string &name, uint64_t size, char type)
{
	Bytes header(512, 0);
	set_field(header, 0, name);
	set_field(header, 100, "0000644");
	set_field(header, 108, "0000000");
	set_field(header, 116, "0000000");
	set_field(header, 124, octal(size, 11));
	set_field(header, 136, "14531236400");
	header[156] = static_cast<unsigned char>(type);
	set_field(header, 257,
		  std::string("ustar\0"
			      "00",
			      8));
	seal(header);
	return header;
}

HandArchive &HandArchive::add(const Bytes &header, const Bytes &data)
{
	bytes_.insert(bytes_.end(), header.begin(), header.end());
	bytes_.insert(bytes_.end(), data.begin(), data.end());
	// E.g. a 512-byte header with 900 bytes of data gives 1412 bytes, rounded up to 1536.
	bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
	return *this;
}

HandArchive &HandArchive::add_file(const std::string &name, const Bytes &data)
{
	return add(ustar_header(name, data.size()), data);
}

Bytes HandArchive::finish() const
{
	Bytes archive = bytes_;
	archive.resize(archive.size() + 1024, 0);
	return archive;
}

} // namespace splashwright_test
