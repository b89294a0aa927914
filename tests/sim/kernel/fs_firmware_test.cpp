// The firmware loader reads files from the handset's firmware directory
// and from nowhere else.
#include <linux/delay.h>
#include <linux/firmware.h>

#include "kernel_fixture.h"
#include "printk/log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using vesk::test::KernelTest;
namespace fsys = std::filesystem;

class Firmware : public KernelTest {
protected:
	fsys::path top;

	void SetUp() override
	{
		char tmpl[] = "/tmp/vesk-fw-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		top = tmpl;
		fsys::create_directories(top / "lib/firmware/brcm");
		// A directory named like a firmware file, so the dir.bin case shows that a directory is
		// reported as missing rather than read.
		fsys::create_directories(top / "lib/firmware/dir.bin");
		// The length is passed explicitly because the embedded NUL would stop a strlen at 5. That
		// gives 7 bytes: five letters, 0x00 and 0x01.
		put(top / "lib/firmware/brcm/motionhub.patch", "PATCH\x00\x01", 7);
		put(top / "lib/firmware/empty.bin", "", 0);
		// This file sits beside lib/firmware, outside the firmware directory, and is the target
		// that the escaping names try to reach.
		put(top / "secret", "root", 4);
		vesk::KernelConfig config;
		config.firmware_dir = (top / "lib/firmware").string();
		// Rebooting with this config makes the loader look only under the temporary tree.
		reboot(config);
	}
	void TearDown() override
	{
		KernelTest::TearDown();
		fsys::remove_all(top);
	}
	static void put(const fsys::path &p, const char *data, size_t n)
	{
		// The temporary ofstream is flushed and closed at the end of the statement, so each file
		// is complete before the reboot.
		std::ofstream(p, std::ios::binary).write(data, (std::streamsize)n);
	}
};

TEST_F(Firmware, AFilePresentIsReadWhole)
{
	const struct firmware *fw = nullptr;
	// Names are resolved relative to the firmware directory, and subdirectories are allowed.
	ASSERT_EQ(request_firmware(&fw, "brcm/motionhub.patch", nullptr), 0);
	ASSERT_EQ(fw->size, 7u);
	EXPECT_EQ(std::string((const char *)fw->data, fw->size), std::string("PATCH\x00\x01", 7));
	release_firmware(fw);
	ASSERT_EQ(request_firmware(&fw, "empty.bin", nullptr), 0);
	EXPECT_EQ(fw->size, 0u);
	release_firmware(fw);
	// Releasing null is accepted, which lets fw_done release whatever it was handed, including
	// null.
	release_firmware(nullptr);
}

struct MissingCase {
	const char *name;
	// Each case picks which request variant to call. All three share request_firmware's signature.
	int (*request)(const struct firmware **, const char *, struct device *);
	int result;
	const char *message; // null: nothing logged
};

TEST_F(Firmware, MissingOrEscapingNamesFailAndOnlyTheWarningVariantsSaySo)
{
	const std::string absolute = (top / "secret").string();
	const MissingCase cases[] = {
		{"s5p-mfc-v13.fw", request_firmware, -ENOENT,
		 "Direct firmware load for s5p-mfc-v13.fw failed with error -2"},
		{"s5p-mfc-v13.fw", request_firmware_direct, -ENOENT, nullptr},
		{"s5p-mfc-v13.fw", firmware_request_nowarn, -ENOENT, nullptr},
		{"dir.bin", request_firmware, -ENOENT, "Direct firmware load for dir.bin failed with error -2"},
		{"../secret", request_firmware, -EINVAL, nullptr},
		{"brcm/../../secret", request_firmware_direct, -EINVAL, nullptr},
		{"..", request_firmware, -EINVAL, nullptr},
		{absolute.c_str(), request_firmware, -EINVAL, nullptr},
		{"", request_firmware, -EINVAL, nullptr},
	};
	for (const auto &c : cases) {
		// The log size is taken before the call, so a silent variant can be checked to have added
		// no record.
		size_t before = kernel().area<vesk::LogArea>().records.size();
		// fw starts non-null, so the next check shows that each failing request writes null into
		// it.
		const struct firmware *fw = (const struct firmware *)0x1;
		EXPECT_EQ(c.request(&fw, c.name, nullptr), c.result) << c.name;
		EXPECT_EQ(fw, nullptr) << c.name;
		if (c.message) {
			EXPECT_TRUE(log_has(c.message)) << c.name;
		} else if (c.result == -ENOENT) {
			EXPECT_EQ(kernel().area<vesk::LogArea>().records.size(), before) << c.name;
		}
	}
	EXPECT_TRUE(log_has("Firmware load for '../secret' refused, path leaves the firmware directory"));
}

TEST_F(Firmware, NoFirmwareDirectoryMeansNoFile)
{
	// With a default KernelConfig the loader finds nothing, even for a file that is still present
	// under the temporary tree.
	reboot({});
	const struct firmware *fw;
	EXPECT_EQ(request_firmware_direct(&fw, "brcm/motionhub.patch", nullptr), -ENOENT);
}

struct AsyncResult {
	bool called = false;
	size_t size = 0;
	bool got = false;
};

// The completion callback records whether a firmware arrived and its size, then releases it. For
// the missing file fw is null, so got stays false and size 0.
void fw_done(const struct firmware *fw, void *context)
{
	auto *r = static_cast<AsyncResult *>(context);
	r->called = true;
	r->got = fw != nullptr;
	r->size = fw ? fw->size : 0;
	release_firmware(fw);
}

TEST_F(Firmware, NowaitRequestsCompleteFromAWorker)
{
	AsyncResult found, missing;
	// A return of 0 only means the request was queued; the outcome arrives through fw_done.
	ASSERT_EQ(request_firmware_nowait(nullptr, true, "brcm/motionhub.patch", nullptr, GFP_KERNEL, &found,
					  fw_done),
		  0);
	ASSERT_EQ(request_firmware_nowait(nullptr, true, "calliope_sram.bin", nullptr, GFP_KERNEL, &missing,
					  fw_done),
		  0);
	// The callbacks have not run yet because the test task has not slept since queueing them.
	EXPECT_FALSE(found.called);
	// One millisecond of virtual sleep lets the worker complete both requests.
	msleep(1);
	EXPECT_TRUE(found.called && found.got);
	EXPECT_EQ(found.size, 7u);
	EXPECT_TRUE(missing.called);
	EXPECT_FALSE(missing.got);
	EXPECT_TRUE(log_has("Direct firmware load for calliope_sram.bin failed with error -2"));
}

} // namespace
