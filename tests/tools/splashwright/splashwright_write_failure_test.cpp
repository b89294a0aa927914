// apply on block devices, and writes that fail once writing has started (status 2).
#include "fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sched.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace splashwright_test
{
namespace
{

// logo.jpg of 900 bytes and param.bin of 100: the archive ends at 2048.
Bytes small_archive()
{
	return HandArchive()
	    .add_file("logo.jpg", noise(900, 1))
	    .add_file("param.bin", noise(100, 2))
	    .finish();
}

// Attaches a file to a free loop device with losetup; path stays empty when that fails, and
// why_not then carries losetup's stderr for the skip message; the destructor detaches only a
// device that was attached.
class LoopDevice
{
      public:
	LoopDevice(const std::string &file, bool read_only)
	{
		std::vector<std::string> argv{"losetup", "--find", "--show"};
		if (read_only)
			argv.push_back("--read-only");
		argv.push_back(file);
		Outcome attach = run(argv);
		// --show prints the device path; only the first line is kept, dropping the newline.
		if (attach.status == 0 && !attach.out.empty())
			path = attach.out.substr(0, attach.out.find('\n'));
		else
			why_not = "no loop device here: " + attach.err;
	}
	~LoopDevice()
	{
		if (!path.empty())
			run({"losetup", "--detach", path});
	}

	std::string path;
	std::string why_not;
};

TEST_F(SplashwrightTest, ApplyOnALoopDevice)
{
	const Bytes before = partition(small_archive(), 65536);
	write_file(part, before);
	Bytes logo = noise(3000, 3);
	give("logo.jpg", logo);
	{
		// This scope ends before the partition file is read back, so the loop device is detached
		// by then.
		LoopDevice loop(part, false);
		if (loop.path.empty())
			GTEST_SKIP() << loop.why_not;
		Outcome apply = splashwright({"apply", loop.path, dir});
		EXPECT_EQ(apply.status, 0) << apply.err;
		EXPECT_EQ(apply.out, "written 1\n");
		EXPECT_EQ(splashwright({"check", loop.path, dir}).out, "same\n");
	}
	// Through the device, logo.jpg grew from 900 to 3000 bytes and param.bin kept its 100.
	expect_kept(before, read_file(part), {{900, 3000, true}, {100, 100, false}});
	expect_gnu_tar_reads(part, {{"logo.jpg", logo}, {"param.bin", noise(100, 2)}});
}

TEST_F(SplashwrightTest, ReadOnlyLoopDeviceFailsAtTheWrite)
{
	const Bytes before = partition(small_archive(), 65536);
	write_file(part, before);
	give("logo.jpg", noise(3000, 3));
	{
		LoopDevice loop(part, true);
		if (loop.path.empty())
			GTEST_SKIP() << loop.why_not;
		Outcome apply = splashwright({"apply", loop.path, dir});
		// The read-only device fails the first write, at offset 0, with status 2 and nothing on
		// stdout; the following check still wants to write one picture, and the file under the
		// device keeps its bytes.
		EXPECT_EQ(apply.status, 2);
		EXPECT_EQ(apply.err,
			  "error: " + loop.path + ": writing at 0: Operation not permitted\n");
		EXPECT_EQ(apply.out, "");
		Outcome check = splashwright({"check", loop.path, dir});
		EXPECT_EQ(check.status, 0) << check.err;
		EXPECT_EQ(check.out, "would 1\n");
	}
	EXPECT_EQ(read_file(part), before);
}

TEST_F(SplashwrightTest, FileSizeLimitStopsTheWritePartWay)
{
	write_file(part, partition(small_archive(), 65536));
	give("logo.jpg", noise(6000, 3)); // the new archive runs past 4096
	// The callback caps file size at 4096 bytes; with SIGXFSZ ignored, a write past the cap fails
	// with EFBIG instead of killing the process, so the tool reports "File too large" at offset
	// 4096.
	Outcome apply = splashwright({"apply", part, dir}, [] {
		signal(SIGXFSZ, SIG_IGN);
		rlimit limit{4096, 4096};
		setrlimit(RLIMIT_FSIZE, &limit);
	});
	EXPECT_EQ(apply.status, 2);
	EXPECT_EQ(apply.err, "error: " + part + ": writing at 4096: File too large\n");
	EXPECT_EQ(apply.out, "");
}

// Status the child uses when this machine does not let it build the full tmpfs.
constexpr int no_tmpfs = 200;

// Reports the failing step and errno, then leaves with no_tmpfs; _exit skips atexit handlers and
// stdio flushing, while unbuffered stderr still carries the message into apply.err for the skip.
[[noreturn]] void give_up(const char *step)
{
	std::fprintf(stderr, "%s: %s", step, std::strerror(errno));
	_exit(no_tmpfs);
}

TEST_F(SplashwrightTest, FullFileSystemFailsAtTheWrite)
{
	// A sparse image on a small tmpfs filled to the last page: the old archive has its pages,
	// the longer new one needs more.
	const std::string mount_point = scratch / "small-tmpfs";
	ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
	const std::string image = mount_point + "/up_param.img";
	const Bytes archive = small_archive();
	give("logo.jpg", noise(60000, 3));

	Outcome apply = splashwright({"apply", image, dir}, [&] {
		// Setup runs in its own mount namespace with private propagation, so the 64 KiB tmpfs
		// exists only inside that namespace and not in the host's mount table.
		if (unshare(CLONE_NEWNS) != 0)
			give_up("unshare");
		if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			give_up("private mounts");
		if (mount("none", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
			give_up("mount tmpfs");
		// The image is the archive followed by a hole up to 1 MiB (1 << 20), so only the archive's
		// own pages take space on the tmpfs.
		int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0644);
		if (fd < 0 ||
		    write(fd, archive.data(), archive.size()) !=
			static_cast<ssize_t>(archive.size()) ||
		    ftruncate(fd, 1 << 20) != 0)
			give_up("image");
		close(fd);
		int fill = open((mount_point + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
		static const char page[4096] = {};
		// Writes zero pages until the tmpfs is full; stopping for any reason other than ENOSPC
		// means the setup did not hold, and the test is skipped.
		while (write(fill, page, sizeof page) > 0) {
		}
		if (errno != ENOSPC)
			give_up("fill");
		close(fill);
	});
	if (apply.status == no_tmpfs)
		GTEST_SKIP() << "no private tmpfs here: " << apply.err;
	EXPECT_EQ(apply.status, 2);
	// With a 60000-byte logo, the new archive reaches past the first page, and the write at 4096
	// needs a page the full tmpfs no longer has.
	EXPECT_EQ(apply.err, "error: " + image + ": writing at 4096: No space left on device\n");
	EXPECT_EQ(apply.out, "");
}

} // namespace
} // namespace splashwright_test
