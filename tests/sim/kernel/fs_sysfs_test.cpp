// sysfs as user space sees it: attribute text, writes reaching store(),
// the mode bits, attribute groups and change notification.
#include <linux/delay.h>
#include <linux/kobject.h>
#include <linux/kthread.h>
#include <linux/poll.h>
#include <linux/sysfs.h>
#include <linux/timekeeping.h>

#include "fs/sysfs.h"
#include "fs/user.h"
#include "kernel_fixture.h"

#include <string>

namespace {

using vesk::test::KernelTest;

// Callbacks reach this through the global knob, which SetUp points at the fixture's own copy.
struct Knob {
	int value = 7;
	bool show_extra = false;
};
Knob *knob;

ssize_t level_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", knob->value);
}

ssize_t level_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int v;
	// Base 0 auto-detects the base, and kstrtoint accepts one trailing newline, so "30\n" parses.
	int ret = kstrtoint(buf, 0, &v);
	if (ret)
		return ret;
	// Values from 0 to 60 are accepted. Returning count tells sysfs the whole write was consumed.
	if (v < 0 || v > 60)
		return -ERANGE;
	knob->value = v;
	return (ssize_t)count;
}

ssize_t name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	// The text comes from the kobject, so the file under panel prints "panel".
	return sysfs_emit(buf, "%s\n", kobject_name(kobj));
}

ssize_t extra_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "extra\n");
}

// __ATTR_RW and __ATTR_RO pick the NAME_show and NAME_store functions and give modes 0644 and
// 0444.
struct kobj_attribute level_attr = __ATTR_RW(level);
struct kobj_attribute name_attr = __ATTR_RO(name);
struct kobj_attribute extra_attr = __ATTR_RO(extra);
struct kobj_attribute wronly_attr = __ATTR(wronly, 0200, nullptr, level_store);
// Mode 0644 but no show: it opens for writing, and a read fails with -EIO.
struct kobj_attribute noshow_attr = __ATTR(noshow, 0644, nullptr, level_store);

struct attribute *knob_attrs[] = {&level_attr.attr, &name_attr.attr, &extra_attr.attr,
				  &wronly_attr.attr, &noshow_attr.attr, nullptr};

// Returning 0 hides the file; otherwise it keeps its declared mode. This is consulted only at
// group creation or update, so changing show_extra takes effect at sysfs_update_group.
umode_t knob_visible(struct kobject *, struct attribute *attr, int)
{
	if (attr == &extra_attr.attr && !knob->show_extra)
		return 0;
	return attr->mode;
}

const struct attribute_group knob_group = {.is_visible = knob_visible, .attrs = knob_attrs};
// The same attributes under a power subdirectory. There is no is_visible, so nothing is hidden
// there.
const struct attribute_group knob_named_group = {.name = "power", .attrs = knob_attrs};

class Sysfs : public KernelTest {
protected:
	Knob state;
	struct kobject *kobj = nullptr;
	vesk::User user;

	void SetUp() override
	{
		KernelTest::SetUp();
		knob = &state;
		// Parented to kernel_kobj, the directory appears as /sys/kernel/panel.
		kobj = kobject_create_and_add("panel", kernel_kobj);
		ASSERT_NE(kobj, nullptr);
	}
	void TearDown() override
	{
		// Dropping the reference from kobject_create_and_add removes the directory.
		kobject_put(kobj);
		KernelTest::TearDown();
	}
};

TEST_F(Sysfs, ReadsShowTextAndWritesReachStore)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	EXPECT_EQ(user.read_file("/sys/kernel/panel/level"), "7\n");
	EXPECT_EQ(user.read_file("/sys/kernel/panel/name"), "panel\n");
	EXPECT_EQ(user.write_file("/sys/kernel/panel/level", "30\n"), 0);
	EXPECT_EQ(state.value, 30);
	EXPECT_EQ(user.read_file("/sys/kernel/panel/level"), "30\n");
	// The store's errno is the write's.
	EXPECT_EQ(user.write_file("/sys/kernel/panel/level", "61"), -ERANGE);
	// kstrtoint's -EINVAL is returned unchanged.
	EXPECT_EQ(user.write_file("/sys/kernel/panel/level", "abc"), -EINVAL);
	EXPECT_EQ(state.value, 30);
}

TEST_F(Sysfs, OneOpenFileSeesOneTextUntilItSeeksBackToTheStart)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	int fd = user.open("/sys/kernel/panel/level", O_RDONLY);
	ASSERT_GE(fd, 0);
	char c[8] = {};
	// The first read takes the text from show ("7\n"); later reads serve the rest of that same
	// text.
	ASSERT_EQ(user.read(fd, c, 1), 1);
	state.value = 42;
	// Only "\n" is left, so the new value 42 is not seen.
	ASSERT_EQ(user.read(fd, c + 1, sizeof(c) - 1), 1);
	EXPECT_STREQ(c, "7\n");
	// Seeking back to 0 makes the next read call show again.
	EXPECT_EQ(user.lseek(fd, 0, SEEK_SET), 0);
	EXPECT_EQ(user.read(fd, c, sizeof(c)), 3);
	EXPECT_EQ(std::string(c, 3), "42\n");
	user.close(fd);
}

struct OpenCase {
	const char *file;
	int flags;
	int result; // 0 for success
};

TEST_F(Sysfs, ModeBitsAndMissingCallbacksDecideWhatOpens)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	// A mode without write bits refuses any write access, including O_RDWR. A store-only 0200 file
	// refuses reading.
	static const OpenCase cases[] = {
		{"level", O_RDWR, 0},        {"name", O_RDONLY, 0},
		{"name", O_WRONLY, -EACCES}, {"name", O_RDWR, -EACCES},
		{"wronly", O_WRONLY, 0},     {"wronly", O_RDONLY, -EACCES},
		{"noshow", O_WRONLY, 0},     {"missing", O_RDONLY, -ENOENT},
	};
	for (const auto &c : cases) {
		int fd = user.open(std::string("/sys/kernel/panel/") + c.file, c.flags);
		if (c.result)
			EXPECT_EQ(fd, c.result) << c.file << " flags " << c.flags;
		else
			EXPECT_GE(fd, 0) << c.file << " flags " << c.flags;
		if (fd >= 0)
			user.close(fd);
	}
	// kobject attributes go through one show for all: a missing one fails the read.
	std::string text;
	EXPECT_EQ(user.read_file("/sys/kernel/panel/noshow", &text), -EIO);
}

TEST_F(Sysfs, GroupsHideInvisibleFilesAndNamedGroupsMakeADirectory)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	// knob_visible hides extra until show_extra is set and the group is updated.
	EXPECT_FALSE(user.exists("/sys/kernel/panel/extra"));
	state.show_extra = true;
	ASSERT_EQ(sysfs_update_group(kobj, &knob_group), 0);
	EXPECT_EQ(user.read_file("/sys/kernel/panel/extra"), "extra\n");

	ASSERT_EQ(sysfs_create_group(kobj, &knob_named_group), 0);
	EXPECT_EQ(user.read_file("/sys/kernel/panel/power/level"), "7\n");
	// Creating the same named group twice fails and also files a duplicate-name bug.
	EXPECT_EQ(sysfs_create_group(kobj, &knob_named_group), -EEXIST);
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);

	sysfs_remove_group(kobj, &knob_group);
	// Removing the unnamed group leaves only the power directory.
	EXPECT_EQ(user.readdir("/sys/kernel/panel"), std::vector<std::string>{"power"});
	sysfs_remove_group(kobj, &knob_named_group);
	EXPECT_TRUE(user.readdir("/sys/kernel/panel").empty());
}

TEST_F(Sysfs, AFileRemovedWhileOpenFailsWithENODEV)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	int fd = user.open("/sys/kernel/panel/level", O_RDWR);
	ASSERT_GE(fd, 0);
	// The file is removed while open: reads and writes then get -ENODEV, but close still succeeds.
	sysfs_remove_group(kobj, &knob_group);
	char c[8];
	EXPECT_EQ(user.read(fd, c, sizeof(c)), -ENODEV);
	EXPECT_EQ(user.write(fd, "1"), -ENODEV);
	EXPECT_EQ(user.close(fd), 0);
}

TEST_F(Sysfs, DeviceDirectoriesLinksAndGlobsThroughTheCppInterface)
{
	kernfs_node *dev = vesk::sysfs::mkdir_p("/sys/devices/platform/19050000.decon");
	int status = 3;
	// The show and store lambdas capture status by reference, so file I/O reads and changes this
	// local.
	ASSERT_EQ(vesk::sysfs::add_file(
			  dev, "status", 0644, [&](char *buf) { return (ssize_t)sysfs_emit(buf, "%d\n", status); },
			  [&](const char *buf, size_t n) -> ssize_t {
				  int ret = kstrtoint(buf, 0, &status);
				  return ret ? ret : (ssize_t)n;
			  }),
		  0);
	kernfs_node *bus = vesk::sysfs::mkdir_p("/sys/bus/platform/devices");
	ASSERT_EQ(vesk::sysfs::add_link(bus, "19050000.decon", dev), 0);
	std::string target;
	ASSERT_EQ(user.readlink("/sys/bus/platform/devices/19050000.decon", &target), 0);
	// The link target is relative, three levels up from /sys/bus/platform/devices to /sys.
	EXPECT_EQ(target, "../../../devices/platform/19050000.decon");
	EXPECT_EQ(user.glob("/sys/bus/*/devices/*/status"),
		  std::vector<std::string>{"/sys/bus/platform/devices/19050000.decon/status"});
	EXPECT_EQ(user.write_file("/sys/bus/platform/devices/19050000.decon/status", "5"), 0);
	EXPECT_EQ(status, 5);
	EXPECT_EQ(vesk::sysfs::add_file(dev, "status", 0444, nullptr, nullptr), -EEXIST);
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	// Without a show the file does not open for reading, whatever its mode.
	ASSERT_EQ(vesk::sysfs::add_file(dev, "reset", 0644, nullptr,
					[](const char *, size_t n) { return (ssize_t)n; }),
		  0);
	EXPECT_EQ(user.open("/sys/devices/platform/19050000.decon/reset", O_RDONLY), -EACCES);
	EXPECT_EQ(user.write_file("/sys/devices/platform/19050000.decon/reset", "1"), 0);

	// Removing the device directory leaves no status file behind the bus link, so the glob matches
	// nothing.
	vesk::sysfs::remove(dev);
	EXPECT_FALSE(user.exists("/sys/bus/platform/devices/19050000.decon/status"));
	EXPECT_TRUE(user.glob("/sys/bus/*/devices/*/status").empty());
}

// The notifier lambda has no captures so it can be passed as a thread function, and it reaches the
// kobject through this global.
struct kobject *notified;

TEST_F(Sysfs, NotifyWakesAPollerWithPriorityEvent)
{
	ASSERT_EQ(sysfs_create_group(kobj, &knob_group), 0);
	int fd = user.open("/sys/kernel/panel/level", O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[8];
	// The first read records the current state, so the next poll has no pending EPOLLPRI.
	ASSERT_GT(user.read(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(user.poll(fd, EPOLLPRI, 0), 0);
	notified = kobj;
	kthread_run(
		[](void *) {
			msleep(25);
			sysfs_notify(notified, nullptr, "level");
			return 0;
		},
		nullptr, "notifier");
	long ev = user.poll(fd, EPOLLPRI, -1);
	// sysfs_notify makes the poll return EPOLLPRI together with EPOLLERR, at 25 ms, the notifier's
	// sleep.
	EXPECT_EQ(ev, (long)(EPOLLPRI | EPOLLERR));
	EXPECT_EQ(ktime_get(), 25 * NSEC_PER_MSEC);
	// Reading the new value acknowledges the event.
	ASSERT_EQ(user.lseek(fd, 0, SEEK_SET), 0);
	ASSERT_GT(user.read(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(user.poll(fd, EPOLLPRI, 0), 0);
	user.close(fd);
}

} // namespace

#include <linux/completion.h>

namespace {

// This holds the show until the releaser completes it at 30 ms.
struct completion show_may_return;
bool removed;

TEST_F(Sysfs, RemovalWaitsForAShowInProgress)
{
	init_completion(&show_may_return);
	removed = false;
	kernfs_node *dir = vesk::sysfs::mkdir_p("/sys/devices/platform/modem");
	ASSERT_EQ(vesk::sysfs::add_file(dir, "status", 0444,
					[](char *buf) -> ssize_t {
						wait_for_completion(&show_may_return);
						return sysfs_emit(buf, "online\n");
					},
					nullptr),
		  0);
	kthread_run(
		[](void *) {
			msleep(10);
			// This runs at 10 ms, while the show is blocked, and removal waits for that show to
			// finish.
			vesk::sysfs::remove(vesk::sysfs::find("/sys/devices/platform/modem"));
			removed = true;
			return 0;
		},
		nullptr, "remover");
	kthread_run(
		[](void *) {
			msleep(30);
			complete(&show_may_return);
			return 0;
		},
		nullptr, "releaser");
	int fd = user.open("/sys/devices/platform/modem/status", O_RDONLY);
	char buf[16];
	ASSERT_EQ(user.read(fd, buf, sizeof(buf)), 7);
	EXPECT_EQ(std::string(buf, 7), "online\n");
	// The read returns at 30 ms, when the releaser lets the show finish.
	EXPECT_EQ(ktime_get(), 30 * NSEC_PER_MSEC);
	// The read that started before the removal finished; the next one fails.
	EXPECT_EQ(user.read(fd, buf, sizeof(buf)), -ENODEV);
	user.close(fd);
	// The remover finishes only after the show has returned; this sleep lets it run and set
	// removed.
	msleep(1);
	EXPECT_TRUE(removed);
	EXPECT_FALSE(user.exists("/sys/devices/platform/modem"));
}

} // namespace
