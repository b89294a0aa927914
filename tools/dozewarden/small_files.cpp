/*
 * Helpers for kernel attribute files: one read or one write per open, and a glob search that reads
 * each match until one starts with a prefix.
 */
#include "small_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

ssize_t read_small(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	// errno is kept across close, so a failed read reports its own error.
	int saved = errno;
	close(fd);
	errno = saved;
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return n;
}

int write_whole(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, len);
	int err = n < 0 ? errno : (static_cast<size_t>(n) == len ? 0 : EIO);
	close(fd);
	return err;
}

gboolean any_file_starts_with(const char *pattern, const char *prefix)
{
	glob_t g{};
	// No match, or a glob failure, gives FALSE; globfree runs either way.
	if (glob(pattern, 0, nullptr, &g) != 0) {
		globfree(&g);
		return FALSE;
	}
	size_t want = strlen(prefix);
	gboolean found = FALSE;
	for (size_t i = 0; i < g.gl_pathc && !found; i++) {
		char buf[64];
		ssize_t n = read_small(g.gl_pathv[i], buf, sizeof(buf));
		// Unreadable files give -1 and never match. Only 63 bytes are read, so a longer prefix can
		// never match.
		found = n >= static_cast<ssize_t>(want) && memcmp(buf, prefix, want) == 0;
	}
	globfree(&g);
	return found;
}
