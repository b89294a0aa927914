// The s5p_mfc tests' fixture: the handset (or a board whose codec is the
// older variant) with s5p_mfc loaded, and a user-space program's view of
// the decoder and encoder nodes.
#pragma once

#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/mman.h>

#include "core/sched.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "mfc/mfc.h"
#include "mm/failslab.h"
#include "module/loader.h"
#include "printk/dyndbg.h"
#include "wiring/codec.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mfc_test {

using vesk::User;

constexpr const char *CODEC_NODE = "/soc@0/codec@12c30000";

inline std::string fourcc(u32 f)
{
	return std::string{(char)(f & 0xff), (char)((f >> 8) & 0xff), (char)((f >> 16) & 0xff), (char)(f >> 24)};
}

enum class Variant { V13, Older };

inline const char *variant_name(Variant v)
{
	return v == Variant::V13 ? "v13" : "older";
}

class MfcTest : public vesk::test::HandsetTest {
protected:
	void SetUp() override {}
	void TearDown() override
	{
		for (int fd : fds_)
			user_->close(fd);
		user_.reset();
		if (machine_)
			vesk::mm::set_fail_coherent(nullptr);
		HandsetTest::TearDown();
		if (!fw_dir_.empty())
			std::filesystem::remove_all(fw_dir_);
	}
	std::string board_dtb() const override
	{
		return variant_ == Variant::Older ? std::string(MFC_DTB_DIR "/mfc-older.dtb") : VESK_BOARD_DTB;
	}
	std::string firmware_dir() const override { return fw_dir_.empty() ? VESK_FIRMWARE_DIR : fw_dir_; }

	// Boots the board; the module is loaded by load().
	void boot_board(Variant v = Variant::V13, const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		variant_ = v;
		if (v == Variant::Older) {
			// The older codec's own firmware file: the same image under its name.
			fw_dir_ = std::filesystem::temp_directory_path() /
				  ("mfc-fw-" + std::to_string(::getpid()) + "-" +
				   ::testing::UnitTest::GetInstance()->current_test_info()->name());
			std::filesystem::create_directories(fw_dir_);
			for (const char *name : {"s5p-mfc-v13.fw"})
				std::filesystem::copy_file(std::string(VESK_FIRMWARE_DIR "/") + name,
							   fw_dir_ + "/s5p-mfc-v12.fw",
							   std::filesystem::copy_options::overwrite_existing);
		}
		HandsetTest::SetUp();
		boot(knobs);
		user_ = std::make_unique<User>();
	}
	void load(const std::string &args = "") { ASSERT_EQ(vesk::modprobe("s5p_mfc", args), 0); }
	void start(Variant v = Variant::V13, const std::string &args = "",
		   const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		boot_board(v, knobs);
		load(args);
	}

	User &user() { return *user_; }
	vesk::hw::Mfc &mfc() { return *vesk::handset::codec_model(machine()); }
	struct device *codec_dev()
	{
		device_node *np = of_find_node_by_path(CODEC_NODE);
		struct platform_device *pdev = of_find_device_by_node(np);
		of_node_put(np);
		if (!pdev)
			return nullptr;
		put_device(&pdev->dev);
		return &pdev->dev;
	}
	// Log lines "FUNCTION:LINE: TEXT", as the driver's error print writes them.
	size_t error_lines(const std::string &function, const std::string &text) const
	{
		size_t n = 0;
		for (const auto &line : log_matching(text)) {
			if (line.rfind(function + ":", 0) != 0)
				continue;
			size_t i = function.size() + 1, digits = 0;
			while (i < line.size() && std::isdigit((unsigned char)line[i]))
				i++, digits++;
			n += digits && line.compare(i, std::string::npos, ": " + text) == 0;
		}
		return n;
	}
	void run_ms(unsigned ms) { vesk::sched().run_until(vesk::sched().now() + ms * 1000000ull); }

	// The node whose card is `card`, opened; -errno when none opens.
	int open_node(const std::string &card)
	{
		int err = -ENODEV;
		for (const auto &path : user().glob("/dev/video*")) {
			int fd = user().open(path, O_RDWR | O_NONBLOCK);
			if (fd < 0) {
				err = fd;
				continue;
			}
			v4l2_capability cap{};
			if (user().ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
			    card == reinterpret_cast<const char *>(cap.card)) {
				fds_.push_back(fd);
				return fd;
			}
			user().close(fd);
		}
		return err;
	}
	int decoder() { return open_node("s5p-mfc-dec"); }
	int encoder() { return open_node("s5p-mfc-enc"); }
	void close_node(int fd)
	{
		std::erase(fds_, fd);
		user().close(fd);
	}

	std::vector<std::string> formats(int fd, u32 type)
	{
		std::vector<std::string> out;
		for (u32 i = 0;; i++) {
			v4l2_fmtdesc d{};
			d.index = i;
			d.type = type;
			if (user().ioctl(fd, VIDIOC_ENUM_FMT, &d))
				break;
			out.push_back(fourcc(d.pixelformat));
		}
		return out;
	}

	long set_source(int fd, u32 pixelformat, u32 sizeimage)
	{
		v4l2_format f{};
		f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		f.fmt.pix_mp.pixelformat = pixelformat;
		f.fmt.pix_mp.num_planes = 1;
		f.fmt.pix_mp.plane_fmt[0].sizeimage = sizeimage;
		return user().ioctl(fd, VIDIOC_S_FMT, &f);
	}

	// One source buffer holding `data`, queued and streamed: the decoder
	// then parses its header. 0 or the first failing call's error.
	long feed(int fd, u32 pixelformat, u32 sizeimage, const std::vector<uint8_t> &data)
	{
		if (long r = set_source(fd, pixelformat, sizeimage))
			return r;
		v4l2_requestbuffers req{};
		req.count = 1;
		req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		req.memory = V4L2_MEMORY_MMAP;
		if (long r = user().ioctl(fd, VIDIOC_REQBUFS, &req))
			return r;
		v4l2_plane planes[1]{};
		v4l2_buffer b = mmap_buffer(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 0, planes);
		if (long r = user().ioctl(fd, VIDIOC_QUERYBUF, &b))
			return r;
		void *addr = nullptr;
		if (int r = user().mmap(fd, planes[0].length, PROT_READ | PROT_WRITE, planes[0].m.mem_offset, &addr))
			return r;
		std::memcpy(addr, data.data(), std::min<size_t>(data.size(), planes[0].length));
		user().munmap(addr);
		planes[0].bytesused = (u32)data.size();
		if (long r = user().ioctl(fd, VIDIOC_QBUF, &b))
			return r;
		int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		return user().ioctl(fd, VIDIOC_STREAMON, &type);
	}

	// Buffer `index` of a multi-planar MMAP queue, its planes in `planes`.
	static v4l2_buffer mmap_buffer(u32 type, u32 index, std::span<v4l2_plane> planes)
	{
		return {.index = index,
			.type = type,
			.memory = V4L2_MEMORY_MMAP,
			.m = {.planes = planes.data()},
			.length = (u32)planes.size()};
	}

	// DQBUF of the source queue: 0 with the buffer's flags, or -errno.
	long dequeue_source(int fd, u32 *flags = nullptr)
	{
		v4l2_plane planes[1]{};
		v4l2_buffer b = mmap_buffer(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 0, planes);
		long r = user().ioctl(fd, VIDIOC_DQBUF, &b);
		if (flags)
			*flags = b.flags;
		return r;
	}

	// A stream of `bytes` bytes that starts with a header of w x h.
	static std::vector<uint8_t> stream(uint16_t w, uint16_t h, size_t bytes)
	{
		std::vector<uint8_t> s = vesk::hw::Mfc::seq_header(w, h);
		s.resize(std::max(bytes, s.size()), 0x5a);
		return s;
	}

	Variant variant_ = Variant::V13;
	std::string fw_dir_;
	std::unique_ptr<User> user_;
	std::vector<int> fds_;
};

} // namespace mfc_test
