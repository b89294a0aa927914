// The IIO core as a sensor driver and user space see it: attribute names and
// values, a trigger and a triggered buffer read through /dev/iio:deviceN.
#include <linux/delay.h>
#include <linux/int_sqrt.h>
#include <linux/kthread.h>
#include <linux/platform_device.h>

#include "case_name.h"
#include "fs/user.h"
#include "kernel_fixture.h"
#include "module/loader.h"

#include "../modules/testmod_iio.h"

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vesk::test::KernelTest;

constexpr const char *DEV = "/sys/bus/iio/devices/iio:device0/";

// Fixture that loads the test IIO module and registers its platform device so the driver binds. It
// keeps the driver's state in t, through which tests set the values the driver reports and read
// back what it recorded. TearDown unregisters pdev only if it is still set, so tests that
// unregister it themselves set it to nullptr.
class Iio : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::modprobe("testmod_iio"), 0) << dmesg();
		// An id of -1 gives the device a name with no instance suffix. The sysfs paths in DEV
		// assume this is the first IIO device, iio:device0.
		pdev = platform_device_register_simple("testmod-iio", -1, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		// A null drvdata means the driver's probe did not run or did not finish, so the kernel log
		// is printed with the failure.
		t = static_cast<testmod_iio *>(platform_get_drvdata(pdev));
		ASSERT_NE(t, nullptr) << dmesg();
	}
	void TearDown() override
	{
		if (pdev)
			platform_device_unregister(pdev);
		KernelTest::TearDown();
	}
	// Both helpers prefix DEV, so file names are relative to the device's sysfs directory. write
	// returns 0 or a negative errno.
	std::string read(const std::string &file) { return user.read_file(DEV + file); }
	int write(const std::string &file, const std::string &value) { return user.write_file(DEV + file, value); }
	// Enables the buffer with both scan elements.
	void start_stream()
	{
		ASSERT_EQ(write("scan_elements/in_rot_from_north_magnetic_tilt_comp_en", "1"), 0);
		ASSERT_EQ(write("scan_elements/in_timestamp_en", "1"), 0);
		// The scan elements must be on before buffer/enable is written. Enabling with none fails
		// with -EINVAL, and once enabled they can no longer be changed.
		ASSERT_EQ(write("buffer/enable", "1"), 0);
	}
	// One scan as read from the character device: the 32-bit heading at index 0, four bytes of
	// padding from the alignment of int64_t, then the timestamp at index 1. That is 16 bytes per
	// scan, the size the read tests count in.
	struct Scan {
		int32_t heading;
		int64_t ts;
	};

	struct platform_device *pdev = nullptr;
	testmod_iio *t = nullptr;
	vesk::User user;
};

TEST_F(Iio, AttributesAreNamedByTheKernelsRules)
{
	std::vector<std::string> files = user.readdir(DEV);
	for (const char *name :
	     {"name", "in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw", "in_accel_scale", "in_accel_sampling_frequency",
	      "in_proximity0_raw", "in_proximity1_adc_raw", "in_illuminance_input", "in_intensity_red_raw",
	      "in_rot_from_north_magnetic_tilt_comp_raw", "in_rot_scale", "buffer", "scan_elements", "trigger"})
		EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
	// in_accel_scale is shared by the x, y and z channels; a count of exactly one checks it is
	// created once rather than once per channel.
	EXPECT_EQ(std::count_if(files.begin(), files.end(), [](auto &f) { return f == "in_accel_scale"; }), 1)
		<< "a shared attribute appears once";
	EXPECT_EQ(read("name"), "testmod-sensor\n");
	// The type string gives endianness, sign, value bits, storage bits and shift: le:s32/32>>0 is
	// a little-endian signed 32-bit value in 32 bits of storage with no shift.
	EXPECT_EQ(read("scan_elements/in_rot_from_north_magnetic_tilt_comp_type"), "le:s32/32>>0\n");
	EXPECT_EQ(read("scan_elements/in_rot_from_north_magnetic_tilt_comp_index"), "0\n");
	EXPECT_EQ(read("scan_elements/in_timestamp_type"), "le:s64/64>>0\n");
	EXPECT_EQ(read("scan_elements/in_timestamp_index"), "1\n");
	// The driver's own trigger is already current after probe, so start_stream alone is enough to
	// begin sampling.
	EXPECT_EQ(read("trigger/current_trigger"), "testmod-sensor-dev0\n");
	EXPECT_EQ(user.read_file("/sys/bus/iio/devices/trigger0/name"), "testmod-sensor-dev0\n");
	EXPECT_TRUE(user.exists("/dev/iio:device0"));
}

TEST_F(Iio, ValuesArePrintedAsTheirTypeSays)
{
	t->accel[0] = -4096;
	t->accel[2] = 17;
	t->prox_flag = 1;
	t->prox_count = 812;
	t->heading = 315000;
	EXPECT_EQ(read("in_accel_x_raw"), "-4096\n");
	EXPECT_EQ(read("in_accel_z_raw"), "17\n");
	// The accel scale is printed with nine fractional digits, the integer-plus-nano format, while
	// in_rot_scale has six, the integer-plus-micro format.
	EXPECT_EQ(read("in_accel_scale"), "0.002394202\n");
	EXPECT_EQ(read("in_rot_scale"), "0.001000\n");
	EXPECT_EQ(read("in_proximity0_raw"), "1\n");
	EXPECT_EQ(read("in_proximity1_adc_raw"), "812\n");
	EXPECT_EQ(read("in_rot_from_north_magnetic_tilt_comp_raw"), "315000\n");
	// read_error makes the driver's read callback fail. The two-argument read_file is used so the
	// returned errno can be compared instead of file content.
	t->read_error = -EAGAIN;
	std::string out;
	EXPECT_EQ(user.read_file(std::string(DEV) + "in_illuminance_input", &out), -EAGAIN)
		<< "the driver's error reaches the reader";
}

// One write to in_accel_sampling_frequency: the text written, the expected return, and on success
// the integer and micro parts the driver should receive.
struct WriteCase {
	const char *text;
	int ret, integer, micro;
};

class IioWrites : public Iio, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IioWrites, AreParsedIntoIntegerAndMicroParts)
{
	const WriteCase &c = GetParam();
	EXPECT_EQ(write("in_accel_sampling_frequency", c.text), c.ret);
	// On failure freq must still be 10, the value the driver starts with (read back as 10.000000
	// elsewhere), so the text was rejected before write_raw ran.
	if (c.ret == 0) {
		EXPECT_EQ(t->freq, c.integer);
		EXPECT_EQ(t->freq_micro, c.micro);
	} else {
		EXPECT_EQ(t->freq, 10) << "nothing reached the driver";
	}
}

// "-0.25" gives integer 0 and micro -250000: with no integer part to carry the sign, it moves to
// the fractional part. "0.000001" is micro 1, the sixth digit. A trailing newline and a leading
// plus are accepted, while "1.2.3" and "abc" give -EINVAL.
INSTANTIATE_TEST_SUITE_P(Iio, IioWrites,
			 ::testing::Values(WriteCase{"3", 0, 3, 0}, WriteCase{"3\n", 0, 3, 0},
					   WriteCase{"12.5", 0, 12, 500000}, WriteCase{"0.000001", 0, 0, 1},
					   WriteCase{"-0.25", 0, 0, -250000}, WriteCase{"1.2.3", -EINVAL, 0, 0},
					   WriteCase{"abc", -EINVAL, 0, 0}, WriteCase{"+7", 0, 7, 0}),
	[](const auto &i) { return vesk::test::case_name(i.param.text); });

TEST_F(Iio, AWriteErrorAndAReadOnlyFileReachTheWriter)
{
	// write_error makes the driver's write callback fail with -EBUSY, and the frequency read back
	// stays at its start value of 10.
	t->write_error = -EBUSY;
	EXPECT_EQ(write("in_accel_sampling_frequency", "5"), -EBUSY);
	EXPECT_EQ(read("in_accel_sampling_frequency"), "10.000000\n");
	EXPECT_EQ(write("in_accel_x_raw", "5"), -EINVAL) << "write_raw refuses what it does not set";
}

TEST_F(Iio, BufferEnableRunsTheSetupOperationsInOrder)
{
	// At least one scan element must be on before the buffer can be enabled.
	EXPECT_EQ(write("buffer/enable", "1"), -EINVAL) << "no scan element enabled";
	start_stream();
	EXPECT_EQ(read("buffer/enable"), "1\n");
	// While the buffer runs, scan elements, length and trigger are all fixed, and each change
	// returns -EBUSY.
	EXPECT_EQ(write("scan_elements/in_timestamp_en", "0"), -EBUSY);
	EXPECT_EQ(write("buffer/length", "64"), -EBUSY);
	EXPECT_EQ(write("trigger/current_trigger", "\n"), -EBUSY);
	// t->poll fires the driver's trigger as hardware would; handled counts the runs of the
	// driver's trigger handler.
	t->poll(t);
	EXPECT_EQ(t->handled, 1);
	ASSERT_EQ(write("buffer/enable", "0"), 0);
	// ops records each buffer setup callback in call order, each name followed by a space.
	EXPECT_STREQ(t->ops, "preenable postenable predisable postdisable ");
	t->poll(t);
	EXPECT_EQ(t->handled, 1) << "a disabled buffer's handler is detached from the trigger";

	// Clearing ops starts a fresh record, and postenable_error makes the next enable fail in
	// postenable.
	t->ops[0] = 0;
	t->postenable_error = -EIO;
	EXPECT_EQ(write("buffer/enable", "1"), -EIO);
	EXPECT_EQ(read("buffer/enable"), "0\n");
	// After postenable fails, predisable is not called, but postdisable still runs to undo
	// preenable, and the buffer reads back as off.
	EXPECT_STREQ(t->ops, "preenable postenable postdisable ");
	t->poll(t);
	EXPECT_EQ(t->handled, 1) << "a failed enable leaves the trigger without consumers";
}

TEST_F(Iio, TheCurrentTriggerIsChosenByName)
{
	// Writing just a newline clears the current trigger, which then reads back as an empty line.
	ASSERT_EQ(write("trigger/current_trigger", "\n"), 0);
	EXPECT_EQ(read("trigger/current_trigger"), "\n");
	ASSERT_EQ(write("scan_elements/in_timestamp_en", "1"), 0);
	// Without a trigger nothing would push scans, so enable fails even with a scan element on.
	EXPECT_EQ(write("buffer/enable", "1"), -EINVAL) << "nothing would fill the buffer";
	// Only a registered trigger's name is accepted; a trailing newline is allowed, as with
	// trigger0's name.
	EXPECT_EQ(write("trigger/current_trigger", "nope"), -EINVAL);
	ASSERT_EQ(write("trigger/current_trigger", "testmod-sensor-dev0\n"), 0);
	EXPECT_EQ(read("trigger/current_trigger"), "testmod-sensor-dev0\n");
	EXPECT_EQ(write("buffer/enable", "1"), 0);
}

TEST_F(Iio, ScansStreamThroughTheCharacterDevice)
{
	// The length is set before enabling because it is fixed while the buffer runs. Eight scans is
	// room for the three pushed below.
	ASSERT_EQ(write("buffer/length", "8"), 0);
	start_stream();
	int fd = user.open("/dev/iio:device0", O_RDONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	// While the first descriptor is open, a second open fails with -EBUSY.
	EXPECT_EQ(user.open("/dev/iio:device0", O_RDONLY), -EBUSY) << "one reader at a time";
	char buf[64];
	// On an empty buffer a nonblocking read returns -EAGAIN, and poll with a zero timeout reports
	// no POLLIN.
	EXPECT_EQ(user.read(fd, buf, sizeof(buf)), -EAGAIN);
	EXPECT_EQ(user.poll(fd, POLLIN, 0), 0);

	for (int h : {1000, 2000, 3000}) {
		t->heading = h;
		t->poll(t);
		// The sleep lets time pass between pushes, so the timestamps of consecutive scans differ.
		msleep(1);
	}
	EXPECT_EQ(t->handled, 3);
	EXPECT_EQ(read("buffer/data_available"), "3\n");
	EXPECT_EQ(user.poll(fd, POLLIN, 0), POLLIN);
	// A read must have room for at least one 16-byte scan, so 15 bytes gives -EINVAL.
	EXPECT_EQ(user.read(fd, buf, 15), -EINVAL) << "less than one scan";
	// A 40-byte read returns 32 bytes, two whole scans, and leaves the third for the next read.
	ASSERT_EQ(user.read(fd, buf, 40), 32) << "whole scans only";
	Scan s[2];
	std::memcpy(s, buf, sizeof(s));
	EXPECT_EQ(s[0].heading, 1000);
	EXPECT_EQ(s[1].heading, 2000);
	EXPECT_LT(s[0].ts, s[1].ts);
	ASSERT_EQ(user.read(fd, buf, sizeof(buf)), 16);
	std::memcpy(s, buf, 16);
	EXPECT_EQ(s[0].heading, 3000);
	user.close(fd);
}

TEST_F(Iio, ShortStorageAndAFullFifoAreRefused)
{
	start_stream();
	// scan_len is the size of the storage the driver pushes. At 12 bytes it is smaller than the
	// 16-byte scan, so the push fails with -ENOSPC and a log line names the device.
	t->scan_len = 12;
	t->poll(t);
	EXPECT_EQ(t->push_ret, -ENOSPC);
	EXPECT_NE(dmesg().find("iio iio:device0: Undersized storage pushed to buffer"), std::string::npos);
	t->scan_len = 16;
	for (int i = 0; i < 3; i++)
		t->poll(t);
	// The default buffer length holds two scans, so of three pushes the third finds the FIFO full
	// and returns -EBUSY, and data_available stays at 2.
	EXPECT_EQ(t->push_ret, -EBUSY) << "the default length holds two scans";
	EXPECT_EQ(read("buffer/data_available"), "2\n");
}

TEST_F(Iio, APollWhileTheLastIsUnfinishedIsDropped)
{
	start_stream();
	// With skip_done the driver does not call iio_trigger_notify_done. The trigger still counts
	// the first poll as running and drops the second.
	t->skip_done = true;
	t->poll(t);
	t->poll(t);
	EXPECT_EQ(t->handled, 1);
	t->skip_done = false;
	// Calling notify_done directly finishes the pending poll, so the next poll reaches the handler
	// again.
	iio_trigger_notify_done(t->trig);
	t->poll(t);
	EXPECT_EQ(t->handled, 2);
}

// Runs in a kernel thread as a blocking reader. out[0] gets the first read's result, out[1] the
// first four bytes read (the heading), and out[2] the second read's result. The test seeds out[0]
// and out[2] with 1, so 1 means that read has not returned yet.
int blocked_read(void *arg)
{
	auto *out = static_cast<long *>(arg);
	vesk::User u;
	int fd = u.open("/dev/iio:device0", O_RDONLY);
	char buf[16];
	out[0] = u.read(fd, buf, sizeof(buf));
	std::memcpy(&out[1], buf, 4);
	out[2] = u.read(fd, buf, sizeof(buf));
	u.close(fd);
	return 0;
}

TEST_F(Iio, ABlockedReaderWakesForAScanAndWhenTheDeviceGoes)
{
	start_stream();
	long out[3] = {1, 0, 1};
	kthread_run(blocked_read, out, "reader");
	// The sleep gives the reader thread time to open the device and block in read.
	msleep(5);
	EXPECT_EQ(out[0], 1) << "waits for a scan";
	t->heading = 4242;
	t->poll(t);
	msleep(1);
	EXPECT_EQ(out[0], 16);
	EXPECT_EQ((int)out[1], 4242);
	msleep(5);
	// The second read finds no scan and keeps waiting until the device is unregistered, which
	// wakes it with -ENODEV.
	EXPECT_EQ(out[2], 1);
	platform_device_unregister(pdev);
	pdev = nullptr;
	msleep(1);
	EXPECT_EQ(out[2], -ENODEV);
	// Unregistering removes the device's sysfs directory, its trigger and its character device
	// node.
	EXPECT_FALSE(user.exists("/sys/bus/iio/devices/iio:device0"));
	EXPECT_FALSE(user.exists("/sys/bus/iio/devices/trigger0"));
	EXPECT_FALSE(user.exists("/dev/iio:device0"));
}

// Unregistering while the buffer is enabled must tear the stream down fully. Afterward both the
// test module and the triggered-buffer module loaded with it can be removed, and a nonzero rmmod
// means a reference was left behind.
TEST_F(Iio, UnbindAndUnloadWhileStreaming)
{
	start_stream();
	platform_device_unregister(pdev);
	pdev = nullptr;
	ASSERT_EQ(vesk::rmmod("testmod_iio"), 0);
	ASSERT_EQ(vesk::rmmod("industrialio_triggered_buffer"), 0);
}

// The result is the floor of the square root. 3*32768*32768 is 3221225472, whose root is about
// 56755.3, giving 56755. For ~0ULL the result is 0xFFFFFFFF, since 2^32 squared already exceeds
// 2^64-1.
TEST(IntSqrt, RoundsDown)
{
	EXPECT_EQ(int_sqrt64(0), 0u);
	EXPECT_EQ(int_sqrt64(1), 1u);
	EXPECT_EQ(int_sqrt64(15), 3u);
	EXPECT_EQ(int_sqrt64(16), 4u);
	EXPECT_EQ(int_sqrt64(1000000), 1000u);
	EXPECT_EQ(int_sqrt64(3ULL * 32768 * 32768), 56755u);
	EXPECT_EQ(int_sqrt64(~0ULL), 0xFFFFFFFFu);
	EXPECT_EQ(int_sqrt(99), 9ul);
}

} // namespace
