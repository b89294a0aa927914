// debugfs and procfs files read through the user API: sequence files of
// many records or one big one, numeric debugfs files, generated proc files.
#include <linux/debugfs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#include "fs/procfs.h"
#include "fs/user.h"
#include "kernel_fixture.h"

#include <string>

#ifndef THIS_MODULE
// DEFINE_SEQ_ATTRIBUTE and DEFINE_SHOW_ATTRIBUTE refer to THIS_MODULE, so it falls back to nullptr
// when no header defines it.
#define THIS_MODULE nullptr
#endif

namespace {

using vesk::test::KernelTest;

// How many records the regs file yields. It is passed as the file's data when the file is created.
struct Regs {
	int lines;
};

// Record index pos is returned as cookie pos + 1, so record 0 is not nullptr, which ends the
// sequence. With 700 lines, positions 0 to 699 give 1 to 700.
void *regs_start(struct seq_file *m, loff_t *pos)
{
	auto *r = (Regs *)m->private_data;
	return *pos < r->lines ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

// Advances the position and reuses regs_start for the bounds check.
void *regs_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return regs_start(m, pos);
}

void regs_stop(struct seq_file *, void *)
{
}

// The offset is (cookie - 1) * 4 and the value is three times that. Cookie 3 prints "0008:
// 00000018".
int regs_show(struct seq_file *m, void *v)
{
	unsigned int off = (unsigned int)((uintptr_t)v - 1) * 4;
	seq_printf(m, "%04x: %08x\n", off, off * 3);
	return 0;
}

const struct seq_operations regs_sops = {regs_start, regs_stop, regs_next, regs_show};
// Builds regs_fops around regs_sops.
DEFINE_SEQ_ATTRIBUTE(regs);

// Rebuilds the expected lines on their own: offset i*4 and value i*12.
std::string expected_regs(int lines)
{
	std::string out;
	char buf[32];
	for (int i = 0; i < lines; i++) {
		snprintf(buf, sizeof(buf), "%04x: %08x\n", i * 4, i * 12);
		out += buf;
	}
	return out;
}

// 3000 letters cycling a to z plus a newline make 3001 bytes.
int edid_show(struct seq_file *m, void *)
{
	// One record larger than a page.
	for (int i = 0; i < 3000; i++)
		seq_putc(m, (char)('a' + i % 26));
	seq_puts(m, "\n");
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(edid);

int state_show(struct seq_file *m, void *)
{
	// private_data is the int passed when the file was created.
	seq_printf(m, "powered %d trained %d\n", *(int *)m->private_data, 0);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(state);

class Debugfs : public KernelTest {
protected:
	vesk::User user;

	// Reads until read returns 0. A negative return also ends the loop and fails the EXPECT_EQ.
	std::string read_in_chunks(const std::string &path, size_t chunk)
	{
		int fd = user.open(path, O_RDONLY);
		EXPECT_GE(fd, 0);
		std::string out;
		std::vector<char> buf(chunk);
		ssize_t n;
		while ((n = user.read(fd, buf.data(), chunk)) > 0)
			out.append(buf.data(), (size_t)n);
		EXPECT_EQ(n, 0);
		user.close(fd);
		return out;
	}
};

TEST_F(Debugfs, SequenceFilesReadWholeInAnyChunkSize)
{
	// Static because the file keeps a pointer to it after creation. Each line is 15 bytes, so 700
	// lines are 10500 bytes, and every chunk size must reproduce them exactly.
	static Regs regs = {700}; // about 10 KiB, several buffers
	struct dentry *dir = debugfs_create_dir("edgelink", nullptr);
	ASSERT_FALSE(IS_ERR(dir));
	debugfs_create_file("regs", 0400, dir, &regs, &regs_fops);
	debugfs_create_file("edid", 0400, dir, nullptr, &edid_fops);
	for (size_t chunk : {1, 7, 100, 4096, 65536}) {
		EXPECT_EQ(read_in_chunks("/sys/kernel/debug/edgelink/regs", chunk), expected_regs(700))
			<< "chunk " << chunk;
	}
	std::string edid = user.read_file("/sys/kernel/debug/edgelink/edid");
	ASSERT_EQ(edid.size(), 3001u);
	EXPECT_EQ(edid.substr(0, 3), "abc");
	// 2999 % 26 is 9, so the last letter is 'a' + 9.
	EXPECT_EQ(edid[2999], (char)('a' + 2999 % 26));
}

TEST_F(Debugfs, SeekingASequenceFileRegeneratesUpToTheOffset)
{
	static Regs regs = {200};
	debugfs_create_file("regs", 0400, nullptr, &regs, &regs_fops);
	int fd = user.open("/sys/kernel/debug/regs", O_RDONLY);
	// 1500 / 15 = 100, so the read starts at record 100. After 20 bytes the position is 1520, and
	// -5 from there gives 1515.
	ASSERT_EQ(user.lseek(fd, 1500, SEEK_SET), 1500);
	char buf[20];
	ASSERT_EQ(user.read(fd, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	EXPECT_EQ(std::string(buf, sizeof(buf)), expected_regs(200).substr(1500, 20));
	EXPECT_EQ(user.lseek(fd, -5, SEEK_CUR), 1515);
	// SEEK_END and negative offsets are refused. An offset past the end is accepted, and reading
	// there returns 0.
	EXPECT_EQ(user.lseek(fd, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(user.lseek(fd, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(user.lseek(fd, 100000, SEEK_SET), 100000);
	EXPECT_EQ(user.read(fd, buf, sizeof(buf)), 0);
	user.close(fd);
}

// write is nullptr for a read-only step. write_result is the expected result of the write, and
// read is what a read must return afterwards.
struct NumberCase {
	const char *name;
	const char *write;
	int write_result;
	const char *read;
};

TEST_F(Debugfs, NumericFilesFormatAndParseAsTheKernelDoes)
{
	static u32 count, mask;
	static u64 bytes;
	static bool enabled;
	// 1ULL << 40 is 1099511627776.
	count = 5, mask = 0x1f, bytes = 1ULL << 40, enabled = false;
	struct dentry *dir = debugfs_create_dir("exynos9820-abox", nullptr);
	debugfs_create_u32("count", 0644, dir, &count);
	debugfs_create_x32("mask", 0644, dir, &mask);
	debugfs_create_u64("bytes", 0444, dir, &bytes);
	debugfs_create_bool("enabled", 0600, dir, &enabled);

	// Steps run in order, so each read sees earlier writes. "0x10" parses as 16, "ten" leaves 16,
	// x32 prints 0x and eight hex digits, the 0444 file refuses writes, and bool accepts "on" and
	// "0" but not "maybe".
	static const NumberCase cases[] = {
		{"count", nullptr, 0, "5\n"},
		{"count", "0x10\n", 0, "16\n"},
		{"count", "ten", -EINVAL, "16\n"},
		{"mask", nullptr, 0, "0x0000001f\n"},
		{"mask", "255", 0, "0x000000ff\n"},
		{"bytes", nullptr, 0, "1099511627776\n"},
		{"bytes", "1", -EACCES, "1099511627776\n"},
		{"enabled", nullptr, 0, "N\n"},
		{"enabled", "on", 0, "Y\n"},
		{"enabled", "maybe", -EINVAL, "Y\n"},
		{"enabled", "0", 0, "N\n"},
	};
	for (const auto &c : cases) {
		std::string path = std::string("/sys/kernel/debug/exynos9820-abox/") + c.name;
		if (c.write) {
			EXPECT_EQ(user.write_file(path, c.write), c.write_result) << c.name << " <- " << c.write;
		}
		EXPECT_EQ(user.read_file(path), c.read) << c.name;
	}
}

TEST_F(Debugfs, RemovalTakesTheTreeAndOpenFilesFailWithEIO)
{
	static int powered = 1;
	struct dentry *dir = debugfs_create_dir("edgelink", nullptr);
	debugfs_create_file("state", 0400, dir, &powered, &state_fops);
	EXPECT_EQ(user.read_file("/sys/kernel/debug/edgelink/state"), "powered 1 trained 0\n");
	// The duplicate directory gives an error pointer, a log line and one duplicate-name report.
	EXPECT_TRUE(IS_ERR(debugfs_create_dir("edgelink", nullptr)));
	EXPECT_TRUE(log_has("debugfs: 'edgelink' already exists in 'debug'"));
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	// Children of an error parent are errors too, and removing them is harmless.
	struct dentry *bad = debugfs_create_file("x", 0400, ERR_PTR_T<struct dentry>(-EEXIST), nullptr, &state_fops);
	EXPECT_TRUE(IS_ERR(bad));
	debugfs_remove(bad);

	int fd = user.open("/sys/kernel/debug/edgelink/state", O_RDONLY);
	ASSERT_GE(fd, 0);
	// Removing an open file makes later reads through its descriptor return -EIO; the descriptor
	// still has to be closed.
	debugfs_lookup_and_remove("state", dir);
	EXPECT_FALSE(user.exists("/sys/kernel/debug/edgelink/state"));
	char buf[8];
	EXPECT_EQ(user.read(fd, buf, sizeof(buf)), -EIO);
	user.close(fd);

	debugfs_create_file("state", 0400, dir, &powered, &state_fops);
	debugfs_remove_recursive(dir);
	EXPECT_FALSE(user.exists("/sys/kernel/debug/edgelink"));
}

int version_show(struct seq_file *m, void *)
{
	seq_puts(m, "7.2.15-vesk\n");
	return 0;
}

TEST_F(Debugfs, ProcFilesFromShowFunctionsAndGenerators)
{
	// A mode 0 file reads but cannot be opened for writing. Creating the same name again returns
	// nullptr.
	ASSERT_NE(proc_create_single("version", 0, nullptr, version_show), nullptr);
	EXPECT_EQ(user.read_file("/proc/version"), "7.2.15-vesk\n");
	EXPECT_EQ(user.open("/proc/version", O_WRONLY), -EACCES);
	EXPECT_EQ(proc_create_single("version", 0, nullptr, version_show), nullptr);

	struct proc_dir_entry *asound = proc_mkdir("asound", nullptr);
	ASSERT_NE(asound, nullptr);
	// Names with a slash go into directories that must exist.
	EXPECT_EQ(proc_create_single("driver/cards", 0444, asound, version_show), nullptr);
	ASSERT_NE(proc_mkdir("driver", asound), nullptr);
	EXPECT_NE(proc_create_single("driver/cards", 0444, asound, version_show), nullptr);
	EXPECT_TRUE(user.exists("/proc/asound/driver/cards"));
	// Removes asound and everything under it.
	remove_proc_subtree("asound", nullptr);
	EXPECT_FALSE(user.exists("/proc/asound"));

	int irqs = 0;
	// The generator runs on each read, so the counter goes up per read. It captures irqs by
	// reference, so the entry is removed before irqs goes out of scope.
	ASSERT_EQ(vesk::proc::create("generated",
				     [&] { return " 34:  " + std::to_string(++irqs) + "  GICv3  brcmf_host_wake\n"; }),
		  0);
	EXPECT_EQ(user.read_file("/proc/generated"), " 34:  1  GICv3  brcmf_host_wake\n");
	EXPECT_EQ(user.read_file("/proc/generated"), " 34:  2  GICv3  brcmf_host_wake\n");
	EXPECT_EQ(vesk::proc::create("generated", [] { return std::string(); }), -EEXIST);
	vesk::proc::remove("generated");
	EXPECT_FALSE(user.exists("/proc/generated"));
	remove_proc_entry("version", nullptr);
	// Once removed, the entry is gone and opening it returns -ENOENT.
	EXPECT_EQ(user.open("/proc/version", O_RDONLY), -ENOENT);
}

} // namespace
