// Whole-text reads and writes of kernel attribute files.
#pragma once

#include <glib.h>
#include <sys/types.h>

// Read at most size - 1 bytes and terminate; -1 with errno on failure.
ssize_t read_small(const char *path, char *buf, size_t size);

// Open write-only and write the whole text in one call. 0 on success, else
// the errno; a short write counts as EIO, since the kernel took only part of
// the word and nothing else reports it.
int write_whole(const char *path, const char *text, size_t len);

// The first readable file matching the pattern whose text starts with prefix.
gboolean any_file_starts_with(const char *pattern, const char *prefix);
