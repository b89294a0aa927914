/*
 * Finds the MFC decoder and encoder among the V4L2 video nodes and lists each node's coded and raw
 * formats. It then runs one decode through the decoder: it queues an HEVC sequence header in an
 * MMAP output buffer and reads the resolution the driver derives from it. probe_codec opens every
 * node non-blocking, keeps the first node of each kind, and passes the decoder to parse_header.
 * Every file descriptor it opens is closed before it returns.
 */
#include "codec_probe.h"

#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/mman.h>

#include "mfc/mfc.h"

#include <cerrno>
#include <cstring>

namespace vesk::handset {

namespace {

std::string fourcc(u32 f)
{
	// The four bytes of the code in little-endian order, so V4L2_PIX_FMT_HEVC reads as "HEVC".
	return std::string{(char)(f & 0xff), (char)((f >> 8) & 0xff), (char)((f >> 16) & 0xff), (char)(f >> 24)};
}

std::string format_list(User &user, int fd, u32 type)
{
	std::string out;
	// Formats are enumerated by index until the driver rejects one; an empty string means the
	// first index already failed.
	for (u32 i = 0;; i++) {
		v4l2_fmtdesc d{};
		d.index = i;
		d.type = type;
		if (user.ioctl(fd, VIDIOC_ENUM_FMT, &d))
			break;
		out += (out.empty() ? "" : " ") + fourcc(d.pixelformat);
	}
	return out;
}

std::string fail(const char *what, long err)
{
	return std::string(what) + " failed (" + std::to_string(err) + ")";
}

// An MMAP buffer of the output queue whose one plane is `plane`.
v4l2_buffer output_buffer(v4l2_plane &plane)
{
	// The buffer points at the caller's plane, so the plane must outlive every ioctl that uses the
	// buffer. QUERYBUF fills in the plane's length and mmap offset.
	return {.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE,
		.memory = V4L2_MEMORY_MMAP,
		.m = {.planes = &plane},
		.length = 1};
}

// A 1920x1080 HEVC stream's header at the start of a 1000-byte buffer.
std::string parse_header(User &user, int fd, std::vector<std::string> &report)
{
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	f.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_HEVC;
	f.fmt.pix_mp.num_planes = 1;
	f.fmt.pix_mp.plane_fmt[0].sizeimage = 1 << 20;
	if (long r = user.ioctl(fd, VIDIOC_S_FMT, &f))
		return fail("S_FMT", r);
	v4l2_requestbuffers req{};
	req.count = 1;
	req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	req.memory = V4L2_MEMORY_MMAP;
	if (long r = user.ioctl(fd, VIDIOC_REQBUFS, &req))
		return fail("REQBUFS", r);
	v4l2_plane plane{};
	v4l2_buffer b = output_buffer(plane);
	if (long r = user.ioctl(fd, VIDIOC_QUERYBUF, &b))
		return fail("QUERYBUF", r);
	void *addr = nullptr;
	if (int r = user.mmap(fd, plane.length, PROT_READ | PROT_WRITE, plane.m.mem_offset, &addr))
		return fail("mmap", r);
	std::vector<uint8_t> stream = hw::Mfc::seq_header(1920, 1080);
	// The header is padded to 1000 bytes with filler, so the buffer also carries data after the
	// header.
	stream.resize(1000, 0x5a);
	std::memcpy(addr, stream.data(), stream.size());
	user.munmap(addr);
	plane.bytesused = (u32)stream.size();
	if (long r = user.ioctl(fd, VIDIOC_QBUF, &b))
		return fail("QBUF", r);
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	if (long r = user.ioctl(fd, VIDIOC_STREAMON, &type))
		return fail("STREAMON", r);
	// G_FMT on the capture side waits for the header.
	v4l2_format cap{};
	cap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	if (long r = user.ioctl(fd, VIDIOC_G_FMT, &cap))
		return fail("G_FMT", r);
	v4l2_plane back{};
	v4l2_buffer d = output_buffer(back);
	// The node was opened O_NONBLOCK, so -EAGAIN means the driver is still holding the buffer
	// rather than an error. The report line tells the two outcomes apart.
	long dq = user.ioctl(fd, VIDIOC_DQBUF, &d);
	if (dq && dq != -EAGAIN)
		return fail("DQBUF", dq);
	report.push_back("HEVC header parsed: " + std::to_string(cap.fmt.pix_mp.width) + "x" +
			 std::to_string(cap.fmt.pix_mp.height) + " " + fourcc(cap.fmt.pix_mp.pixelformat) +
			 (dq ? ", first buffer (1000 bytes) kept for the data after the header"
			     : ", first buffer came back"));
	// The result of STREAMOFF is not checked; the header has already been reported.
	user.ioctl(fd, VIDIOC_STREAMOFF, &type);
	return {};
}

} // namespace

std::string probe_codec(User &user, std::vector<std::string> &report, bool expected)
{
	int dec = -1, enc = -1;
	std::string cards;
	for (const auto &path : user.glob("/dev/video*")) {
		int fd = user.open(path, O_RDWR | O_NONBLOCK);
		if (fd < 0)
			continue;
		v4l2_capability cap{};
		std::string card;
		if (user.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
			card = reinterpret_cast<const char *>(cap.card);
		// Only the first node with each card name is kept open. Every other node is closed, but it
		// still appears in the node list if it answered QUERYCAP.
		if (card == "s5p-mfc-dec" && dec < 0)
			dec = fd;
		else if (card == "s5p-mfc-enc" && enc < 0)
			enc = fd;
		else
			user.close(fd);
		if (!card.empty())
			cards += (cards.empty() ? "" : ", ") + path + " " + card;
	}
	// Returns without touching the report when no codec was found and none was expected.
	if (dec < 0 && enc < 0 && !expected)
		return {};
	report.push_back("nodes: " + (cards.empty() ? std::string("none") : cards));
	std::string err;
	// A missing-node error takes precedence over any later parse_header failure.
	if (expected && (dec < 0 || enc < 0))
		err = std::string("no ") + (dec < 0 && enc < 0 ? "s5p-mfc-dec or s5p-mfc-enc" : dec < 0 ? "s5p-mfc-dec" : "s5p-mfc-enc") + " node";
	if (dec >= 0) {
		report.push_back("s5p-mfc-dec coded in: " + format_list(user, dec, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE));
		report.push_back("s5p-mfc-dec raw out: " + format_list(user, dec, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
	}
	if (enc >= 0) {
		report.push_back("s5p-mfc-enc raw in: " + format_list(user, enc, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE));
		report.push_back("s5p-mfc-enc coded out: " + format_list(user, enc, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
		user.close(enc);
	}
	// The header test runs after the encoder has been listed and closed, so both format listings
	// appear in the report even if parsing fails.
	if (dec >= 0) {
		std::string e = parse_header(user, dec, report);
		if (err.empty())
			err = e;
		user.close(dec);
	}
	return err;
}

} // namespace vesk::handset
