/*
 * Reads the new pictures from a directory for the archive walk. picture_directory returns a lookup
 * that builds DIR/name with picture_path. It reads each file with read_picture the first time its
 * name is asked for and keeps the bytes in a map shared by every copy of the lookup. A missing
 * file yields null, so the member keeps its old picture; any other error ends the program with
 * status 1.
 */
#include "pictures.h"

#include "die.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace splashwright
{

namespace
{

constexpr size_t path_buffer = 4096;

std::shared_ptr<const Bytes> read_picture(const std::string &path)
{
	// Non-blocking, so that a FIFO or a device of that name cannot stall the open.
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT)
			return nullptr;
		die(1, "%s: %s", path.c_str(), std::strerror(errno));
	}
	struct stat st;
	if (fstat(fd, &st) != 0)
		die(1, "%s: %s", path.c_str(), std::strerror(errno));
	// An empty file is refused here, so it can never replace a picture.
	if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
	    static_cast<uint64_t>(st.st_size) > max_picture)
		die(1, "%s: not a picture this tool takes (a file of 1 byte to %u MiB)",
		    path.c_str(), static_cast<unsigned>(max_picture_mib));
	auto bytes = std::make_shared<Bytes>(static_cast<size_t>(st.st_size));
	for (size_t done = 0; done < bytes->size();) {
		ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			die(1, "%s: %s", path.c_str(), n < 0 ? std::strerror(errno) : "short read");
		done += static_cast<size_t>(n);
	}
	close(fd);
	return bytes;
}

} // namespace

std::string picture_path(const char *dir, std::string_view name)
{
	std::string path =
	    format_message("%s/%.*s", dir, static_cast<int>(name.size()), name.data());
	// The +1 counts the terminating NUL: a 4095-byte path passes and a 4096-byte one fails.
	if (path.size() + 1 > path_buffer)
		die(1, "%s: the path is longer than %zu bytes", path.c_str(), path_buffer - 1);
	return path;
}

void require_any_picture(const char *dir)
{
	for (std::string_view name : picture_names) {
		struct stat st;
		// stat succeeds for anything of that name, not only regular files; read_picture checks the
		// type later.
		if (stat(picture_path(dir, name).c_str(), &st) == 0)
			return;
	}
	die(1, "%s has none of %s, %s, %s", dir, picture_names[0].data(), picture_names[1].data(),
	    picture_names[2].data());
}

PictureSource picture_directory(const char *dir)
{
	auto cache = std::make_shared<std::map<std::string, std::shared_ptr<const Bytes>>>();
	return [dir, cache](std::string_view name) {
		std::string key(name);
		auto found = cache->find(key);
		if (found == cache->end())
			found = cache->emplace(key, read_picture(picture_path(dir, name))).first;
		return PictureLookup{found->second, std::nullopt};
	};
}

} // namespace splashwright
