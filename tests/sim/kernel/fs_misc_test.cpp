// A misc character device driven the way a user-space program drives it:
// blocking reads woken by a writer, signals, poll, ioctl and mmap.
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include <linux/cdev.h>

#include "core/sched.h"
#include "fs/chrdev.h"
#include "fs/user.h"
#include "kernel_fixture.h"

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <string>

namespace {

using vesk::test::KernelTest;

// Read-direction ioctl carrying an int: the number of bytes queued in the pipe.
#define PIPE_IOC_PENDING _IOR('p', 1, int)

// A one-way message pipe: writes queue bytes, reads wait for them.
struct msg_pipe {
	// This is embedded so pipe_of can step from the miscdevice pointer back to the enclosing
	// msg_pipe.
	struct miscdevice misc;
	wait_queue_head_t wq;
	// A fixed queue: the first len bytes are pending. Reads consume from the front and writes
	// append after them.
	char buf[256];
	size_t len;
	// One zeroed vmalloc page, handed out by pipe_mmap.
	void *shared;
	// Raised by open and lowered by release; tests read it to see exactly when release runs.
	int opens;
};
msg_pipe *the_pipe;

msg_pipe *pipe_of(struct file *f)
{
	// The misc core leaves the registered miscdevice pointer in private_data at open, and
	// container_of recovers the msg_pipe around it.
	return container_of((struct miscdevice *)f->private_data, struct msg_pipe, misc);
}

int pipe_open(struct inode *, struct file *f)
{
	pipe_of(f)->opens++;
	return 0;
}

int pipe_release(struct inode *, struct file *f)
{
	pipe_of(f)->opens--;
	return 0;
}

ssize_t pipe_read(struct file *f, char __user *ubuf, size_t count, loff_t *)
{
	msg_pipe *p = pipe_of(f);
	// An empty pipe opened with O_NONBLOCK fails at once instead of waiting.
	if (!p->len && (f->f_flags & O_NONBLOCK))
		return -EAGAIN;
	// This sleeps until a writer makes len non-zero. A signal ends the wait with non-zero, and the
	// -ERESTARTSYS returned here reaches user space as -EINTR.
	if (wait_event_interruptible(p->wq, p->len != 0))
		return -ERESTARTSYS;
	// At most count bytes are taken: with len 10 and count 4, the read returns 4 and leaves 6
	// queued.
	size_t n = min(count, p->len);
	if (copy_to_user(ubuf, p->buf, n))
		return -EFAULT;
	// The remainder is shifted to index 0, so the pending bytes always start at the front of buf.
	memmove(p->buf, p->buf + n, p->len - n);
	p->len -= n;
	return (ssize_t)n;
}

ssize_t pipe_write(struct file *f, const char __user *ubuf, size_t count, loff_t *)
{
	msg_pipe *p = pipe_of(f);
	// Only the free space is filled: with len 250 a 10-byte write stores 6 and returns 6. A full
	// queue gives -ENOSPC.
	size_t n = min(count, sizeof(p->buf) - p->len);
	if (!n)
		return -ENOSPC;
	if (copy_from_user(p->buf + p->len, ubuf, n))
		return -EFAULT;
	p->len += n;
	// This wakes readers sleeping in pipe_read and pollers registered through pipe_poll.
	wake_up_interruptible(&p->wq);
	return (ssize_t)n;
}

__poll_t pipe_poll(struct file *f, poll_table *pt)
{
	msg_pipe *p = pipe_of(f);
	// Registering on wq lets a later write wake the poll. The mask is readable only while bytes
	// are queued.
	poll_wait(f, &p->wq, pt);
	return p->len ? EPOLLIN | EPOLLRDNORM : 0;
}

long pipe_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	if (cmd != PIPE_IOC_PENDING)
		return -ENOIOCTLCMD;
	return put_user((int)pipe_of(f)->len, (int __user *)arg);
}

int pipe_mmap(struct file *f, struct vm_area_struct *vma)
{
	// At most one page may be mapped, matching the single page in shared; a two-page request fails
	// here.
	if (vma->vm_end - vma->vm_start > PAGE_SIZE)
		return -EINVAL;
	return remap_vmalloc_range(vma, pipe_of(f)->shared, vma->vm_pgoff);
}

const struct file_operations pipe_fops = {
	.read = pipe_read,
	.write = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.mmap = pipe_mmap,
	.open = pipe_open,
	.release = pipe_release,
};

// ret starts at 1, and the tests read 1 as a read that has not returned yet.
struct Outcome {
	long ret = 1;
	std::string data;
	// Virtual milliseconds at the moment the read returned.
	u64 at_ms = 0;
};

class MiscDevice : public KernelTest {
protected:
	// Value-initialised so len and opens start at zero in every test.
	msg_pipe pipe = {};
	vesk::User user;

	void SetUp() override
	{
		KernelTest::SetUp();
		the_pipe = &pipe;
		init_waitqueue_head(&pipe.wq);
		// This must be vmalloc memory, because pipe_mmap hands it to remap_vmalloc_range.
		pipe.shared = vzalloc(PAGE_SIZE);
		// MISC_DYNAMIC_MINOR asks misc_register to choose a minor and write it back into
		// misc.minor.
		pipe.misc = {.minor = MISC_DYNAMIC_MINOR, .name = "umts_boot0", .fops = &pipe_fops};
		ASSERT_EQ(misc_register(&pipe.misc), 0);
	}
	void TearDown() override
	{
		misc_deregister(&pipe.misc);
		vfree(pipe.shared);
		KernelTest::TearDown();
	}
};

// These are globals shared with the reader thread, so each test that uses them resets them first.
Outcome reader_out[2];

// One blocking read per entry of reader_out, as a separate process would.
int reader(void *)
{
	vesk::User u;
	int fd = u.open("/dev/umts_boot0", O_RDWR);
	for (auto &o : reader_out) {
		char buf[64];
		o.ret = u.read(fd, buf, sizeof(buf));
		// The time is taken after the read returns, so at_ms is when the read woke, not when it
		// started.
		o.at_ms = ktime_get() / NSEC_PER_MSEC;
		if (o.ret > 0)
			o.data.assign(buf, (size_t)o.ret);
	}
	u.close(fd);
	return 0;
}

TEST_F(MiscDevice, NodeAppearsWithADynamicMinorAndGoesAtDeregister)
{
	vesk::FileStat st;
	ASSERT_EQ(user.stat("/dev/umts_boot0", &st), 0);
	EXPECT_EQ(st.type, vesk::FileStat::Type::CharDev);
	EXPECT_EQ(MAJOR(st.rdev), (unsigned)MISC_MAJOR);
	EXPECT_EQ((int)MINOR(st.rdev), pipe.misc.minor);
	EXPECT_GT(pipe.misc.minor, MISC_DYNAMIC_MINOR);

	struct miscdevice twin = {.minor = MISC_DYNAMIC_MINOR, .name = "umts_boot0", .fops = &pipe_fops};
	// A second device with the same name is refused and also filed as a duplicate-name bug, which
	// take_bugs drains.
	EXPECT_EQ(misc_register(&twin), -EEXIST);
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	// The failed registration leaves the minor unassigned.
	EXPECT_EQ(twin.minor, MISC_DYNAMIC_MINOR);
	struct miscdevice same_minor = {.minor = pipe.misc.minor, .name = "other", .fops = &pipe_fops};
	// Asking explicitly for a minor that is already in use fails with -EBUSY.
	EXPECT_EQ(misc_register(&same_minor), -EBUSY);

	misc_deregister(&pipe.misc);
	EXPECT_FALSE(user.exists("/dev/umts_boot0"));
	EXPECT_EQ(user.open("/dev/umts_boot0", O_RDWR), -ENOENT);
	// The device is registered again so TearDown's misc_deregister has something to remove.
	ASSERT_EQ(misc_register(&pipe.misc), 0);
}

TEST_F(MiscDevice, FileCarriesTheMiscDeviceAndReleaseRunsAtClose)
{
	int fd = user.open("/dev/umts_boot0", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pipe.opens, 1);
	EXPECT_EQ(user.write(fd, "AT\r"), 3);
	int pending = -1;
	EXPECT_EQ(user.ioctl(fd, PIPE_IOC_PENDING, &pending), 0);
	EXPECT_EQ(pending, 3);
	// pipe_ioctl's -ENOIOCTLCMD arrives here as -ENOTTY.
	EXPECT_EQ(user.ioctl(fd, _IO('p', 9)), -ENOTTY);
	// pipe_fops has no llseek, so seeking fails with -ESPIPE.
	EXPECT_EQ(user.lseek(fd, 0, SEEK_SET), -ESPIPE);
	EXPECT_EQ(user.close(fd), 0);
	EXPECT_EQ(pipe.opens, 0);
	EXPECT_EQ(user.close(fd), -EBADF);
}

TEST_F(MiscDevice, BlockingReadWakesWhenAnotherTaskWrites)
{
	// reader_out is global and keeps values from earlier tests.
	reader_out[0] = reader_out[1] = {};
	kthread_run(reader, nullptr, "loader");
	// After 40 virtual ms with nothing written, the reader must still be blocked with ret at its
	// initial 1.
	msleep(40);
	EXPECT_EQ(reader_out[0].ret, 1) << "the read returned with nothing to read";
	int fd = user.open("/dev/umts_boot0", O_WRONLY);
	ASSERT_EQ(user.write(fd, "boot"), 4);
	msleep(10);
	EXPECT_EQ(reader_out[0].ret, 4);
	EXPECT_EQ(reader_out[0].data, "boot");
	// The reader woke at 40 ms, the moment of the write, not after the test's later 10 ms sleep.
	EXPECT_EQ(reader_out[0].at_ms, 40u);
	ASSERT_EQ(user.write(fd, "done"), 4);
	// The second write is taken by the reader's second loop iteration.
	msleep(1);
	EXPECT_EQ(reader_out[1].data, "done");
	user.close(fd);
}

TEST_F(MiscDevice, ASignalEndsABlockedReadWithEINTROnce)
{
	reader_out[0] = reader_out[1] = {};
	struct task_struct *t = kthread_run(reader, nullptr, "loader");
	msleep(5);
	// The signal arrives at 5 ms while the reader sleeps in pipe_read.
	vesk::sched().signal(t);
	msleep(5);
	EXPECT_EQ(reader_out[0].ret, -EINTR);
	EXPECT_EQ(reader_out[0].at_ms, 5u);
	// The signal was delivered: the next read blocks again until data comes.
	msleep(20);
	EXPECT_EQ(reader_out[1].ret, 1);
	int fd = user.open("/dev/umts_boot0", O_WRONLY);
	ASSERT_EQ(user.write(fd, "x"), 1);
	msleep(1);
	EXPECT_EQ(reader_out[1].data, "x");
	// 30 = 5 + 5 + 20 ms of sleeps before the write that ended the second read.
	EXPECT_EQ(reader_out[1].at_ms, 30u);
	user.close(fd);
}

TEST_F(MiscDevice, NonBlockingReadOfAnEmptyDeviceIsEAGAIN)
{
	int fd = user.open("/dev/umts_boot0", O_RDONLY | O_NONBLOCK);
	char c;
	EXPECT_EQ(user.read(fd, &c, 1), -EAGAIN);
	// The fd was opened read-only, so the write is refused with -EBADF.
	EXPECT_EQ(user.write(fd, "x"), -EBADF);
	user.close(fd);
}

// Writes "ping" after the milliseconds it is given.
int writer_after(void *ms)
{
	// The delay is carried in the pointer value itself: (void *)15 sleeps 15 ms.
	msleep((unsigned int)(uintptr_t)ms);
	vesk::User u;
	int fd = u.open("/dev/umts_boot0", O_WRONLY);
	u.write(fd, "ping");
	u.close(fd);
	return 0;
}

TEST_F(MiscDevice, PollTimesOutInVirtualTimeOrWakesOnData)
{
	int fd = user.open("/dev/umts_boot0", O_RDONLY);
	// With no writer, the poll waits its full 50 ms of virtual time and returns 0.
	EXPECT_EQ(user.poll(fd, EPOLLIN, 50), 0);
	EXPECT_EQ(ktime_get(), 50 * NSEC_PER_MSEC);

	kthread_run(writer_after, (void *)15, "writer");
	// Only the events asked for (and errors) come back.
	EXPECT_EQ(user.poll(fd, EPOLLIN, 1000), (long)EPOLLIN);
	// 65 = 50 + 15: the writer started when the first poll ended and wrote 15 ms later.
	EXPECT_EQ(ktime_get(), 65 * NSEC_PER_MSEC);

	// "ping" is still queued, so fd is readable. 99 is not an open descriptor and gets EPOLLNVAL.
	// A negative fd is skipped with revents 0, so the count of ready entries is 2.
	std::vector<vesk::PollFd> fds{{fd, EPOLLIN, 0}, {99, EPOLLIN, 0}, {-1, EPOLLIN, 0}};
	EXPECT_EQ(user.poll(fds, 0), 2);
	EXPECT_EQ(fds[0].revents, (unsigned)EPOLLIN);
	EXPECT_EQ(fds[1].revents, (unsigned)EPOLLNVAL);
	EXPECT_EQ(fds[2].revents, 0u);
	user.close(fd);
}

long poll_result;

TEST_F(MiscDevice, ASignalEndsAPollWithEINTR)
{
	struct task_struct *t = kthread_run(
		[](void *) {
			vesk::User u;
			int fd = u.open("/dev/umts_boot0", O_RDONLY);
			// A timeout of -1 waits without limit, so only data or a signal ends it.
			poll_result = u.poll(fd, EPOLLIN, -1);
			return 0;
		},
		nullptr, "poller");
	// The poller has not run yet, so it has not overwritten this; 1 marks a poll that has not
	// returned.
	poll_result = 1;
	msleep(3);
	vesk::sched().signal(t);
	msleep(1);
	EXPECT_EQ(poll_result, -EINTR);
}

// A call that nothing ends is reported by name at its deadline and ended
// by a signal, so a stalled test fails in virtual seconds.
TEST_F(MiscDevice, ACallStillBlockedAtItsDeadlineIsReportedAndInterrupted)
{
	int fd = user.open("/dev/umts_boot0", O_RDONLY);
	char buf[8];
	// Nothing writes, so the read stays blocked until the default deadline of 20000 virtual ms. It
	// is then reported and signalled, returning -EINTR.
	EXPECT_EQ(user.read(fd, buf, sizeof(buf)), -EINTR);
	EXPECT_EQ(ktime_get(), 20000 * NSEC_PER_MSEC);
	auto hung = take_bugs("hung-user-call");
	ASSERT_EQ(hung.size(), 1u);
	EXPECT_EQ(hung[0].text, "read(/dev/umts_boot0) still blocked after 20000 ms of virtual time");

	// within(100) sets a shorter deadline for this one call.
	EXPECT_EQ(user.within(100).poll(fd, EPOLLIN, -1), -EINTR);
	hung = take_bugs("hung-user-call");
	ASSERT_EQ(hung.size(), 1u);
	EXPECT_EQ(hung[0].text, "poll(/dev/umts_boot0) still blocked after 100 ms of virtual time");

	// A poll's own time-out bounds it; a longer bound lets a slow answer in.
	EXPECT_EQ(user.poll(fd, EPOLLIN, 25000), 0);
	kthread_run(writer_after, (void *)30000, "writer");
	// Time is now 45100 ms, and the writer writes at 75100. A 60000 ms bound covers that 30000 ms
	// wait, so no hung-call report is filed.
	EXPECT_EQ(user.within(60000).read(fd, buf, sizeof(buf)), 4);
	EXPECT_TRUE(take_bugs("hung-user-call").empty());
	user.close(fd);
}

// The file under a call that still waits stays until the call ends, when the
// process closes it meanwhile from another task or exits with it open.
TEST_F(MiscDevice, AFileGoneUnderABlockedReadIsReleasedWhenTheReadEnds)
{
	// Holds the second process's User and fd, and the result its reader thread leaves behind.
	struct Process {
		vesk::User user;
		int fd = -1;
		bool returned = false;
		long ret = 0;
	};
	// One pass closes the fd from the test task; the other ends every process through exit_all.
	for (bool exits : {false, true}) {
		SCOPED_TRACE(exits ? "exit" : "close");
		Process loader;
		loader.fd = loader.user.open("/dev/umts_boot0", O_RDONLY);
		ASSERT_GE(loader.fd, 0);
		kthread_run(
		    [](void *data) {
			    auto *p = static_cast<Process *>(data);
			    char buf[8];
			    p->ret = p->user.read(p->fd, buf, sizeof(buf));
			    p->returned = true;
			    return 0;
		    },
		    &loader, "loader");
		msleep(5);
		ASSERT_FALSE(loader.returned) << "the read did not wait";
		if (exits)
			vesk::User::exit_all();
		else
			EXPECT_EQ(loader.user.close(loader.fd), 0);
		// The blocked read still holds the file, so release has not run and opens stays 1.
		EXPECT_EQ(pipe.opens, 1) << "released under the read";
		int fd = user.open("/dev/umts_boot0", O_WRONLY);
		ASSERT_EQ(user.write(fd, "x"), 1);
		msleep(1);
		ASSERT_TRUE(loader.returned);
		EXPECT_EQ(loader.ret, 1);
		// The loader's file is released as its read ends, so the remaining 1 is the writer's own
		// open.
		EXPECT_EQ(pipe.opens, 1) << "the read's end released nothing";
		user.close(fd);
		EXPECT_EQ(pipe.opens, 0);
	}
}

TEST_F(MiscDevice, MmapHandsBackTheDriversMemory)
{
	int fd = user.open("/dev/umts_boot0", O_RDWR);
	void *addr = nullptr;
	// 100 bytes fit within pipe_mmap's one-page limit. The address returned is the driver's shared
	// page itself.
	ASSERT_EQ(user.mmap(fd, 100, PROT_READ | PROT_WRITE, 0, &addr), 0);
	ASSERT_EQ(addr, pipe.shared);
	static_cast<char *>(addr)[10] = 'z';
	EXPECT_EQ(static_cast<char *>(pipe.shared)[10], 'z');
	EXPECT_EQ(user.mmap(fd, 2 * PAGE_SIZE, PROT_READ, 0, &addr), -EINVAL);
	// The mapping keeps the file open after close.
	user.close(fd);
	// The mapping holds the file, so release runs only at munmap.
	EXPECT_EQ(pipe.opens, 1);
	EXPECT_EQ(user.munmap(pipe.shared), 0);
	EXPECT_EQ(pipe.opens, 0);

	fd = user.open("/dev/umts_boot0", O_RDONLY);
	// A read-only fd cannot take a writable mapping.
	EXPECT_EQ(user.mmap(fd, 100, PROT_READ | PROT_WRITE, 0, &addr), -EACCES);
	user.close(fd);
}

} // namespace

namespace {

// Filled in by chan_open, so the test can see which cdev and minor an open through the node
// reached.
struct cdev *opened_cdev;
unsigned int opened_minor;

int chan_open(struct inode *inode, struct file *)
{
	opened_cdev = inode->i_cdev;
	opened_minor = iminor(inode);
	return 0;
}

const struct file_operations chan_fops = {.open = chan_open};

TEST_F(MiscDevice, CharDeviceRegionsReachTheirCdevThroughDevNodes)
{
	dev_t base;
	ASSERT_EQ(alloc_chrdev_region(&base, 0, 2, "umts"), 0);
	// The first dynamically allocated region here gets major 254.
	EXPECT_EQ(MAJOR(base), 254u);
	// Minor 1 of major 254 lies inside the two-minor region just allocated.
	EXPECT_EQ(register_chrdev_region(MKDEV(254, 1), 1, "clash"), -EBUSY);
	struct cdev cdev;
	cdev_init(&cdev, &chan_fops);
	ASSERT_EQ(cdev_add(&cdev, base, 2), 0);
	// The node carries base + 1, so opening it reaches minor 1 of the cdev.
	ASSERT_EQ(vesk::fs::devtmpfs_create_node("modem/umts_ipc1", base + 1, 0660), 0);
	int fd = user.open("/dev/modem/umts_ipc1", O_RDWR);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(opened_cdev, &cdev);
	EXPECT_EQ(opened_minor, 1u);
	user.close(fd);
	cdev_del(&cdev);
	// The node still exists, but no cdev backs its number any more, so open gives -ENXIO.
	EXPECT_EQ(user.open("/dev/modem/umts_ipc1", O_RDWR), -ENXIO);
	vesk::fs::devtmpfs_delete_node("modem/umts_ipc1");
	EXPECT_FALSE(user.exists("/dev/modem/umts_ipc1"));
	unregister_chrdev_region(base, 2);
}

} // namespace
