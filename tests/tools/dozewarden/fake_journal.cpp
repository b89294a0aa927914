/*
 * Emulates journald's two sockets: a datagram socket taking records in the native field protocol,
 * and a listening stream socket whose connections carry plain output. One thread polls the stop
 * pipe, both sockets and every accepted connection; records become field maps, and those of the
 * dozewarden domain also become LogStore lines. Shared results are guarded by mu_, and the
 * destructor stops the thread through the pipe before closing the sockets.
 */
#include "fake_journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
constexpr const char *native_path = "/run/systemd/journal/socket";
constexpr const char *stream_path = "/run/systemd/journal/stdout";

sockaddr_un address(const char *path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// At most one byte less than sun_path is copied, so the zeroed last byte ends the path.
	strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
	return addr;
}

int bound_socket(int type, const char *path)
{
	int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
	sockaddr_un addr = address(path);
	// A file left at the path would make bind fail.
	unlink(path);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
	    (type == SOCK_STREAM && listen(fd, 8) < 0))
		throw std::runtime_error(std::string("fake journal ") + path + ": " + strerror(errno));
	return fd;
}

// GLib's levels as journald priorities.
std::string level_of(const std::string &priority)
{
	if (priority == "7")
		return "DEBUG";
	if (priority == "6")
		return "INFO";
	if (priority == "5")
		return "Message";
	if (priority == "4")
		return "WARNING";
	// Any other priority, or none, counts as ERROR.
	return "ERROR";
}
} // namespace

FakeJournal::FakeJournal()
{
	// Errors are ignored: the directories may already exist.
	mkdir("/run/systemd", 0755);
	mkdir("/run/systemd/journal", 0755);
	native_ = bound_socket(SOCK_DGRAM, native_path);
	stream_ = bound_socket(SOCK_STREAM, stream_path);
	if (pipe2(stop_, O_CLOEXEC) < 0)
		throw std::runtime_error("pipe");
	thread_ = std::thread([this] { serve(); });
}

FakeJournal::~FakeJournal()
{
	if (write(stop_[1], "x", 1) != 1)
		abort();
	thread_.join();
	for (int fd : {native_, stream_, stop_[0], stop_[1]})
		close(fd);
}

int FakeJournal::connect_stream()
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr = address(stream_path);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
		throw std::runtime_error(std::string("connect to the fake journal: ") +
					 strerror(errno));
	return fd;
}

std::vector<JournalEntry> FakeJournal::entries()
{
	std::lock_guard lock(mu_);
	return entries_;
}

std::string FakeJournal::stream_text()
{
	std::lock_guard lock(mu_);
	return stream_text_;
}

// The native protocol: "KEY=value\n", or "KEY\n", a 64-bit little-endian
// length, the value's bytes and "\n" for values that may hold anything.
void FakeJournal::record(const char *data, size_t len)
{
	JournalEntry e;
	size_t at = 0;
	while (at < len) {
		const char *nl = static_cast<const char *>(memchr(data + at, '\n', len - at));
		if (!nl)
			break;
		std::string head(data + at, nl);
		at = static_cast<size_t>(nl - data) + 1;
		size_t eq = head.find('=');
		if (eq != std::string::npos) {
			// A repeated key keeps its last value.
			e[head.substr(0, eq)] = head.substr(eq + 1);
			continue;
		}
		// Binary form, e.g. "MESSAGE\n", bytes 05 00 00 00 00 00 00 00, "hello\n": the size is
		// assembled from the last byte down, giving 5; truncated input stops parsing and keeps the
		// fields read so far.
		if (len - at < 8)
			break;
		uint64_t size = 0;
		for (int i = 7; i >= 0; i--)
			size = size << 8 | static_cast<unsigned char>(data[at + i]);
		at += 8;
		if (size > len - at)
			break;
		e[head] = std::string(data + at, size);
		// The + 1 skips the newline after the value.
		at += size + 1;
	}
	std::lock_guard lock(mu_);
	entries_.push_back(e);
	if (e.count("GLIB_DOMAIN") && e.at("GLIB_DOMAIN") == "dozewarden")
		add({level_of(e.count("PRIORITY") ? e.at("PRIORITY") : ""),
		     e.count("MESSAGE") ? e.at("MESSAGE") : ""});
}

void FakeJournal::serve()
{
	std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {native_, POLLIN, 0}, {stream_, POLLIN, 0}};
	std::vector<char> buf(1 << 16);
	for (;;) {
		if (poll(fds.data(), fds.size(), -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (fds[0].revents) {
			// fds[0] is the stop pipe, [1] the datagram socket, [2] the listening socket, and from
			// [3] on the accepted connections, which are closed here on stop.
			for (size_t i = 3; i < fds.size(); i++)
				close(fds[i].fd);
			return;
		}
		if (fds[1].revents & POLLIN) {
			ssize_t n = recv(native_, buf.data(), buf.size(), 0);
			if (n > 0)
				record(buf.data(), static_cast<size_t>(n));
		}
		// Walking backwards lets erase remove a closed connection without shifting entries not yet
		// visited.
		for (size_t i = fds.size() - 1; i >= 3; i--) {
			if (!fds[i].revents)
				continue;
			ssize_t n = read(fds[i].fd, buf.data(), buf.size());
			if (n > 0) {
				std::lock_guard lock(mu_);
				stream_text_.append(buf.data(), static_cast<size_t>(n));
				continue;
			}
			close(fds[i].fd);
			fds.erase(fds.begin() + static_cast<long>(i));
		}
		// A connection accepted now joins fds after this round's revents were read, so it is
		// polled from the next round.
		if (fds[2].revents & POLLIN) {
			int c = accept4(stream_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c >= 0)
				fds.push_back({c, POLLIN, 0});
		}
	}
}
