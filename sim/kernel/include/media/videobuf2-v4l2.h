/*
 * Declares videobuf2's V4L2 layer. vb2_v4l2_buffer adds the V4L2 buffer fields around a
 * vb2_buffer, and the vb2_* calls run the buffer ioctls on a given queue. The vb2_ioctl_* and
 * vb2_fop_* helpers have the signatures of v4l2_ioctl_ops handlers and file operations, so a
 * driver can plug them in directly.
 */
#pragma once
/* videobuf2's V4L2 side: the buffer record, the queue setup and the ioctl and file helpers. */
#include <linux/videodev2.h>
#include <media/videobuf2-core.h>

struct file;
struct video_device;
struct poll_table_struct;

/* vb2_buf is embedded, so to_vb2_v4l2_buffer() recovers the wrapper from a core buffer pointer. */
struct vb2_v4l2_buffer {
	struct vb2_buffer vb2_buf;
	__u32 flags;
	__u32 field;
	struct v4l2_timecode timecode;
	__u32 sequence;
	__s32 request_fd;
	bool is_held;
};

#define to_vb2_v4l2_buffer(vb) container_of(vb, struct vb2_v4l2_buffer, vb2_buf)

int vb2_queue_init(struct vb2_queue *q);
void vb2_queue_release(struct vb2_queue *q);
int vb2_reqbufs(struct vb2_queue *q, struct v4l2_requestbuffers *req);
int vb2_querybuf(struct vb2_queue *q, struct v4l2_buffer *b);
int vb2_qbuf(struct vb2_queue *q, struct media_device *mdev, struct v4l2_buffer *b);
/* With nonblocking set, a call that finds no finished buffer returns an error instead of waiting. */
int vb2_dqbuf(struct vb2_queue *q, struct v4l2_buffer *b, bool nonblocking);
int vb2_streamon(struct vb2_queue *q, enum v4l2_buf_type type);
int vb2_streamoff(struct vb2_queue *q, enum v4l2_buf_type type);

/* Each helper matches the corresponding v4l2_ioctl_ops member; for example, vb2_ioctl_reqbufs fits
   vidioc_reqbufs. */
int vb2_ioctl_reqbufs(struct file *file, void *priv, struct v4l2_requestbuffers *p);
int vb2_ioctl_create_bufs(struct file *file, void *priv, struct v4l2_create_buffers *p);
int vb2_ioctl_prepare_buf(struct file *file, void *priv, struct v4l2_buffer *p);
int vb2_ioctl_querybuf(struct file *file, void *priv, struct v4l2_buffer *p);
int vb2_ioctl_qbuf(struct file *file, void *priv, struct v4l2_buffer *p);
int vb2_ioctl_dqbuf(struct file *file, void *priv, struct v4l2_buffer *p);
int vb2_ioctl_streamon(struct file *file, void *priv, enum v4l2_buf_type i);
int vb2_ioctl_streamoff(struct file *file, void *priv, enum v4l2_buf_type i);
int vb2_ioctl_expbuf(struct file *file, void *priv, struct v4l2_exportbuffer *p);

int vb2_fop_mmap(struct file *file, struct vm_area_struct *vma);
/* Maps the buffer plane whose offset the mapping's page offset gives. */
int vb2_mmap(struct vb2_queue *q, struct vm_area_struct *vma);
int vb2_fop_release(struct file *file);
/* The queue's readiness, and EPOLLPRI for a pending event of the file's handle. */
__poll_t vb2_poll(struct vb2_queue *q, struct file *file, struct poll_table_struct *wait);
__poll_t vb2_fop_poll(struct file *file, struct poll_table_struct *wait);
void vb2_video_unregister_device(struct video_device *vdev);
