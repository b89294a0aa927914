// A single-planar MMAP capture queue from user space: buffers requested,
// queried and mapped (each step checked), queued, dequeued and streamed.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include "fs/user.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk::test {

// `count` MMAP buffers asked of a capture node; the count it answers.
inline unsigned request_capture_buffers(User &user, int fd, unsigned count)
{
	struct v4l2_requestbuffers req = {};
	req.count = count;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	EXPECT_EQ(user.ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	return req.count;
}

// Capture buffer `index` queried into `buf` and mapped; where it is mapped.
inline uint8_t *map_capture_buffer(User &user, int fd, unsigned index, struct v4l2_buffer &buf)
{
	buf = {};
	buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buf.memory = V4L2_MEMORY_MMAP;
	buf.index = index;
	EXPECT_EQ(user.ioctl(fd, VIDIOC_QUERYBUF, &buf), 0);
	void *addr = nullptr;
	EXPECT_EQ(user.mmap(fd, buf.length, PROT_READ | PROT_WRITE, buf.m.offset, &addr), 0);
	return static_cast<uint8_t *>(addr);
}

inline long capture_qbuf(User &user, int fd, unsigned index)
{
	struct v4l2_buffer buf = {};
	buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buf.memory = V4L2_MEMORY_MMAP;
	buf.index = index;
	return user.ioctl(fd, VIDIOC_QBUF, &buf);
}

inline long capture_dqbuf(User &user, int fd, struct v4l2_buffer *buf)
{
	*buf = {};
	buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buf->memory = V4L2_MEMORY_MMAP;
	return user.ioctl(fd, VIDIOC_DQBUF, buf);
}

// VIDIOC_STREAMON or VIDIOC_STREAMOFF on the capture queue.
inline long capture_stream(User &user, int fd, unsigned long request)
{
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	return user.ioctl(fd, request, &type);
}

} // namespace vesk::test
