// User space of the virtual handset: the system calls a program makes on
// the kernel's files, run in the calling task (they may block it).
#pragma once

#include <linux/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct task_struct;

namespace vesk {

namespace fs {
struct OpenFile;
struct Node;
} // namespace fs

struct PollFd {
	int fd;
	unsigned int events;  // EPOLLIN, EPOLLOUT, EPOLLPRI ...
	unsigned int revents; // set by poll()
};

struct FileStat {
	enum class Type { Dir, Regular, Symlink, CharDev } type;
	umode_t mode; // permission bits
	dev_t rdev;
};

// One process: its file descriptors and mappings. Every call returns the
// result or -errno, as the system call's raw return would be. A call still
// blocked at its deadline (KernelConfig::user_call_deadline_ns of virtual
// time) is reported as "hung-user-call", naming it, and the process gets a
// signal: an interruptible wait returns -EINTR. One that the signal does
// not end stops the run after a second deadline.
class User {
public:
	User();
	~User();
	User(const User &) = delete;
	User &operator=(const User &) = delete;

	// Every process ends before the machine goes down, as at a shutdown:
	// its mappings and files are released while their drivers are there.
	static void exit_all();

	// The next call may block up to ms of virtual time (0: without bound)
	// instead of the default deadline: user.within(60000).read(...).
	User &within(uint64_t ms)
	{
		next_deadline_ns_ = ms * 1000000ull;
		return *this;
	}

	int open(std::string_view path, int flags);
	int close(int fd);
	ssize_t read(int fd, void *buf, size_t count);
	ssize_t write(int fd, const void *buf, size_t count);
	ssize_t write(int fd, std::string_view text) { return write(fd, text.data(), text.size()); }
	loff_t lseek(int fd, loff_t offset, int whence);
	long ioctl(int fd, unsigned int cmd, unsigned long arg = 0);
	template <typename T> long ioctl(int fd, unsigned int cmd, T *arg)
	{
		return ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
	}
	// Waits up to timeout_ms of virtual time (-1: until the call's
	// deadline); returns the number of descriptors with events.
	int poll(std::vector<PollFd> &fds, int timeout_ms);
	// Events of one descriptor, 0 on timeout, or -errno.
	long poll(int fd, unsigned int events, int timeout_ms);
	// Packet sockets (AF_PACKET): addresses are the C library's
	// struct sockaddr_ll, passed as they are to the system calls.
	int socket(int domain, int type, int protocol);
	int bind(int fd, const void *addr, unsigned int addrlen);
	ssize_t sendto(int fd, const void *buf, size_t len, int flags, const void *addr = nullptr,
		       unsigned int addrlen = 0);
	ssize_t send(int fd, const void *buf, size_t len, int flags = 0) { return sendto(fd, buf, len, flags); }
	ssize_t recvfrom(int fd, void *buf, size_t len, int flags, void *addr = nullptr,
			 unsigned int *addrlen = nullptr);
	ssize_t recv(int fd, void *buf, size_t len, int flags = 0) { return recvfrom(fd, buf, len, flags); }
	// Maps length bytes at page offset 0 + offset of the file; *addr is the
	// host memory the driver put behind the mapping.
	int mmap(int fd, size_t length, int prot, loff_t offset, void **addr);
	int munmap(void *addr);

	// Whole-file helpers as shell tools use them.
	int read_file(std::string_view path, std::string *out);
	// The content, or "" when the file cannot be read.
	std::string read_file(std::string_view path);
	// Writes text in one write(); 0 or -errno.
	int write_file(std::string_view path, std::string_view text);
	bool exists(std::string_view path);
	int stat(std::string_view path, FileStat *st, bool follow = true);
	int readlink(std::string_view path, std::string *target);
	// Sorted names in a directory, or -errno in *err.
	std::vector<std::string> readdir(std::string_view path, int *err = nullptr);
	// Paths matching a pattern with * and ? in its components, sorted.
	std::vector<std::string> glob(std::string_view pattern);

	// A descriptor for a file the kernel opened (takes over the reference).
	int install(fs::OpenFile *of);
	fs::OpenFile *lookup(int fd) { return get(fd); }

private:
	struct Mapping;
	// The deadline of one system call, armed on the virtual clock for the
	// call's length.
	class Bound {
	public:
		Bound(User &u, const char *call, fs::OpenFile *of, std::string_view path = {}, long cmd = -1);
		~Bound();
		Bound(const Bound &) = delete;
		Bound &operator=(const Bound &) = delete;

	private:
		void arm(uint64_t ns, bool second);
		std::string describe() const;

		const char *call_;
		std::shared_ptr<fs::Node> node_;
		std::string_view path_;
		long cmd_;
		::task_struct *task_;
		uint64_t event_ = 0;
	};
	fs::OpenFile *get(int fd);
	long finish(long ret);
	// Unmaps and closes everything, as the process's exit does.
	void release_all();

	std::map<int, fs::OpenFile *> fds_;
	std::vector<std::unique_ptr<Mapping>> maps_;
	unsigned long next_addr_ = 0x100000000UL;
	int64_t next_deadline_ns_ = -1; // -1: the kernel's default
};

} // namespace vesk
