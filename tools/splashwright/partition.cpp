/*
 * Opens the up_param partition or its image file, sizes it and moves whole images with positioned
 * I/O. Each failure ends the program, with status 1 before anything is written and status 2 once
 * the write or its read-back is under way.
 */
#include "partition.h"

#include "archive.h"
#include "die.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace splashwright
{

int open_partition(const char *part, bool writable)
{
	int fd = open(part, writable ? O_RDWR : O_RDONLY);
	if (fd < 0)
		die(1, "%s: %s", part, std::strerror(errno));
	return fd;
}

uint64_t partition_size(int fd, const char *part)
{
	// The end offset gives the size of a block device as well as of a file; a failed lseek returns
	// -1, which fails the minimum.
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < static_cast<off_t>(min_partition) || end > static_cast<off_t>(max_partition))
		die(1, "%s: %lld bytes, not an up_param partition", part,
		    static_cast<long long>(end));
	return static_cast<uint64_t>(end);
}

void read_all(int fd, unsigned char *buffer, uint64_t length, const char *name)
{
	// pread and pwrite may move fewer bytes than asked, so the loop resumes at the new offset and
	// retries after EINTR; a zero return is a short read.
	for (uint64_t done = 0; done < length;) {
		ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			const char *why = n < 0 ? std::strerror(errno) : "short read";
			if (name)
				die(1, "%s: %s", name, why);
			die(2, "%s: %s", "reading back", why);
		}
		done += static_cast<uint64_t>(n);
	}
}

void write_and_flush(int fd, const unsigned char *buffer, uint64_t length, const char *part)
{
	for (uint64_t done = 0; done < length;) {
		ssize_t n = pwrite(fd, buffer + done, length - done, static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			die(2, "%s: writing at %zu: %s", part, static_cast<size_t>(done),
			    n < 0 ? std::strerror(errno) : "short write");
		done += static_cast<uint64_t>(n);
	}
	if (fsync(fd) != 0)
		die(2, "%s: fsync: %s", part, std::strerror(errno));
	// Fails harmlessly on an image file; on a block device it makes the read-back real.
	(void)ioctl(fd, BLKFLSBUF, 0);
}

} // namespace splashwright
